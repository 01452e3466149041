// A P-256 key for tests that must produce signatures the way the device does:
// ECDSA with SHA-256, stored raw as r ‖ s (32 bytes each).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace hexra::test {

class P256Key {
 public:
  P256Key() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {}

  // The 65-byte uncompressed public point.
  std::vector<std::uint8_t> public_point() const {
    std::vector<std::uint8_t> out(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len);
    out.resize(len);
    return out;
  }

  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t len = 0;
    EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size());
    std::vector<std::uint8_t> der(len);
    EVP_DigestSign(md.get(), der.data(), &len, message.data(), message.size());
    const unsigned char *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    std::vector<std::uint8_t> raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }

  EVP_PKEY *get() const { return key_.get(); }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace hexra::test
