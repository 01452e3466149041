// A P-256 key for tests that must produce signatures the way the device does:
// ECDSA with SHA-256, stored raw as r ‖ s (32 bytes each).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace hexra::test {

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An OpenSSL P-256 public key from the 65-byte uncompressed point (04 x y);
// null when the point is not one.
inline Pkey p256_public_key(std::span<const std::uint8_t> point) {
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// A raw r ‖ s signature (64 bytes) in DER, freed with OPENSSL_free; empty
// for another length.
struct DerSignature {
  unsigned char *der = nullptr;
  int length = 0;
  explicit DerSignature(std::span<const std::uint8_t> rs) {
    if (rs.size() != 64) return;
    ECDSA_SIG *s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    length = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
  }
  ~DerSignature() { OPENSSL_free(der); }
  DerSignature(const DerSignature &) = delete;
  DerSignature &operator=(const DerSignature &) = delete;
  bool ok() const { return length > 0; }
  std::size_t size() const { return static_cast<std::size_t>(length); }
};

// True when `rs` (raw r ‖ s) is an ECDSA signature by `key` over `digest`
// itself (a PKCS#11 CKM_ECDSA signature: the digest is not hashed again).
inline bool verifies_raw_digest(EVP_PKEY *key, std::span<const std::uint8_t> digest,
                                std::span<const std::uint8_t> rs) {
  const DerSignature sig(rs);
  if (key == nullptr || !sig.ok()) return false;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, sig.der, sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// True when `rs` (raw r ‖ s) is an ECDSA signature with SHA-256 over `msg`
// by `key`.
inline bool verifies_raw_sha256(EVP_PKEY *key, std::span<const std::uint8_t> msg,
                                std::span<const std::uint8_t> rs) {
  const DerSignature sig(rs);
  if (key == nullptr || !sig.ok()) return false;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, sig.der, sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The same with the key given as its 65-byte uncompressed point.
inline bool verifies_raw_sha256(std::span<const std::uint8_t> point,
                                std::span<const std::uint8_t> msg,
                                std::span<const std::uint8_t> rs) {
  return verifies_raw_sha256(p256_public_key(point).get(), msg, rs);
}

class P256Key {
 public:
  P256Key() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {}

  // The 65-byte uncompressed public point.
  std::vector<std::uint8_t> public_point() const {
    std::vector<std::uint8_t> out(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                    &len);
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
