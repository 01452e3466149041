// Session-key derivation: HKDF-SHA-256 with a 32-byte zero salt and one
// 32-byte block per label, checked against OpenSSL's HKDF; the two HKDF steps
// it is built from, checked against the Wycheproof HKDF-SHA-256 vectors.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hexra/tolk.h"
#include "hkdf.h"
#include "wycheproof.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using hexra::tolk_test::unhex;

// OpenSSL's HKDF (extract and expand) as the independent oracle.
Bytes openssl_hkdf(const Bytes &salt, const Bytes &ikm, const std::string &info, std::size_t len) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  Bytes s = salt, k = ikm;
  std::string i = info;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, k.data(), k.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), s.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, i.data(), i.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) out.clear();
  return out;
}

TEST(SessionKeys, EqualOpenSSLHkdfWithZeroSaltForBothLabels) {
  Bytes counting(32);
  for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const Bytes secrets[] = {Bytes(32, 0x00), Bytes(32, 0xFF), counting};
  const Bytes salt0(32, 0);
  for (const auto &shared : secrets) {
    Bytes k_enc(32, 0xEE), k_mac(32, 0xEE);
    ASSERT_EQ(hexra_tolk_derive_session_keys(shared.data(), k_enc.data(), k_mac.data()), SUCCESS);
    EXPECT_EQ(k_enc, openssl_hkdf(salt0, shared, "TOLK-uv-enc-v3", 32));
    EXPECT_EQ(k_mac, openssl_hkdf(salt0, shared, "TOLK-uv-mac-v3", 32));
    EXPECT_NE(k_enc, k_mac);
  }
}

TEST(SessionKeys, NullPointerIsRefusedAndNothingIsWritten) {
  const Bytes shared(32, 0x11);
  for (int missing = 0; missing < 3; ++missing) {
    Bytes k_enc(32, 0xEE), k_mac(32, 0xEE);
    const vorn_status_t rc = hexra_tolk_derive_session_keys(missing == 0 ? nullptr : shared.data(),
                                                            missing == 1 ? nullptr : k_enc.data(),
                                                            missing == 2 ? nullptr : k_mac.data());
    EXPECT_EQ(rc, E_INVALID) << "missing pointer " << missing;
    EXPECT_EQ(k_enc, Bytes(32, 0xEE));
    EXPECT_EQ(k_mac, Bytes(32, 0xEE));
  }
}

// The derivation's own salt is 32 zero bytes; HKDF treats a missing salt the
// same way, so the Wycheproof "EmptySalt" cases speak for our shape too. No
// case uses our labels, so the vectors check the two steps, not the command:
// T(1) is the first 32 bytes of the output whatever its length.
TEST(HkdfSteps, WycheproofFirstBlock) {
  const auto doc = hexra::tolk_test::load_wycheproof("hkdf_sha256_test.json");
  int run = 0;
  for (const auto &group : doc.at("testGroups")) {
    for (const auto &t : group.at("tests")) {
      if (t.at("result") != "valid") continue;  // the invalid ones ask for an impossible length
      const Bytes salt = unhex(t.at("salt"));
      const Bytes ikm = unhex(t.at("ikm"));
      const Bytes info = unhex(t.at("info"));
      const Bytes okm = unhex(t.at("okm"));
      std::uint8_t prk[32];
      hexra::tolk::hkdf_extract(salt.data(), salt.size(), ikm.data(), ikm.size(), prk);
      Bytes t1(32);
      hexra::tolk::hkdf_expand_first_block(prk, info.data(), info.size(), t1.data());
      const std::size_t n = okm.size() < 32 ? okm.size() : 32;
      EXPECT_EQ(Bytes(t1.begin(), t1.begin() + static_cast<long>(n)),
                Bytes(okm.begin(), okm.begin() + static_cast<long>(n)))
          << "tcId " << t.at("tcId");
      ++run;
    }
  }
  EXPECT_GT(run, 0) << "no cases were read";
}

TEST(HkdfSteps, EmptySaltActsAsThirtyTwoZeroBytes) {
  const Bytes ikm(32, 0x5A);
  const Bytes salt0(32, 0);
  std::uint8_t a[32], b[32];
  hexra::tolk::hkdf_extract(nullptr, 0, ikm.data(), ikm.size(), a);
  hexra::tolk::hkdf_extract(salt0.data(), salt0.size(), ikm.data(), ikm.size(), b);
  EXPECT_EQ(0, std::memcmp(a, b, 32));
}

}  // namespace
