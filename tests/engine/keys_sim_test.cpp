// The engine client's key, public-key and maintenance operations through the
// unmodified libhexra and the simulator: Wycheproof ECDSA P-256 verification,
// ECDH with an imported ephemeral key and RSA PKCS#1 v1.5 verification; device
// signatures checked by OpenSSL; RSA signing, key wrap, the derivations and
// the OTP rules against OpenSSL and the device's documented values; keys that
// survive a restart and keys that do not.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_sim_fixture.h"
#include "hexra/engine.h"
#include "p256_key.h"
#include "wycheproof.h"

namespace hexra::engine_test {
namespace {

using hexra::tolk_test::load_wycheproof;
using hexra::tolk_test::unhex;

// Key types that go with a slot number. In the derivation calls kKeyInCall takes the same place,
// and the next argument is then an address.
constexpr std::uint32_t kSymmetric = 1, kEphemeral = 5, kStatic = 6;
constexpr std::uint32_t kP256 = 0;
constexpr std::uint32_t kSha256 = 3;
constexpr std::uint32_t kSeedSource = 1;
constexpr std::uint32_t kKeyInCall = 0;

// Big-endian bytes made exactly n long (leading zeros dropped or added).
Bytes fixed(Bytes b, std::size_t n) {
  while (b.size() > n && b.front() == 0) b.erase(b.begin());
  // A value with more than n significant bytes stays longer than n, since the loop stops at the
  // first non-zero byte. For n = 32, 33 bytes with a leading zero become 32, and 31 bytes get one
  // zero in front. Test vectors write integers in both ways, while the device structures need
  // fixed widths.
  if (b.size() < n) b.insert(b.begin(), n - b.size(), 0);
  return b;
}

Bytes sha256(const Bytes &m) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The structure starts zeroed, so bytes behind a short digest are defined. The digest must fit
// into the dgst array.
vorn_dgst_t as_digest(const Bytes &d) {
  vorn_dgst_t md{};
  md.dlen = static_cast<std::uint32_t>(d.size());
  std::memcpy(md.dgst, d.data(), d.size());
  return md;
}

// One length serves both coordinates, so x and y must be equally long; pad them with fixed()
// first.
vorn_ec_point_t as_point(const Bytes &x, const Bytes &y) {
  vorn_ec_point_t p{};
  p.qlen = static_cast<std::uint32_t>(x.size());
  std::memcpy(p.x, x.data(), x.size());
  std::memcpy(p.y, y.data(), y.size());
  return p;
}

using hexra::test::Pkey;

// A P-256 public key for OpenSSL from an uncompressed point.
Pkey p256_public(const vorn_ec_point_t &p) {
  // The leading 0x04 marks an uncompressed point, which makes 1 + 32 + 32 = 65 bytes for P-256.
  Bytes pub{0x04};
  pub.insert(pub.end(), p.x, p.x + p.qlen);
  pub.insert(pub.end(), p.y, p.y + p.qlen);
  return hexra::test::p256_public_key(pub);
}

// r || s as a DER ECDSA signature.
Bytes der_signature(const vorn_ecdsa_sig_t &sig) {
  ECDSA_SIG *s = ECDSA_SIG_new();
  // set0 hands both numbers over to the signature object, so they are released by ECDSA_SIG_free
  // and must not be freed separately.
  ECDSA_SIG_set0(s, BN_bin2bn(sig.r, static_cast<int>(sig.qlen), nullptr),
                 BN_bin2bn(sig.s, static_cast<int>(sig.qlen), nullptr));
  // Starting from null makes i2d allocate the buffer itself. It is copied to out and then has to
  // go back through OPENSSL_free.
  unsigned char *der = nullptr;
  const int n = i2d_ECDSA_SIG(s, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return out;
}

// Works on the finished digest without hashing again, so it can be given the same digest the
// device signed. Any failure, in setup or in the check, counts as not verified, and the context is
// freed either way.
bool openssl_verifies(EVP_PKEY *key, const Bytes &dgst, const Bytes &der) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der.data(), der.size(), dgst.data(), dgst.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// The PKCS#1 v1.5 representative of a SHA-256 digest for a k-byte modulus.
Bytes pkcs1_sha256(const Bytes &digest, std::size_t k) {
  const Bytes prefix = unhex("3031300d060960864801650304020105000420");
  Bytes em{0x00, 0x01};
  // The 3 stands for the two leading bytes and the zero before the prefix. For k = 256 the filler
  // is 256 - 3 - 19 - 32 = 202 bytes. The subtraction is unsigned, so k must be at least 54 here.
  em.insert(em.end(), k - 3 - prefix.size() - digest.size(), 0xFF);
  em.push_back(0x00);
  em.insert(em.end(), prefix.begin(), prefix.end());
  em.insert(em.end(), digest.begin(), digest.end());
  return em;
}

// ---- Known answers ------------------------------------------------------------------

using KeyKnownAnswers = EngineSim;

TEST_F(KeyKnownAnswers, EcdsaP256Sha256Verification) {
  // The verify call takes no curve, so the curve has to be selected before it.
  ASSERT_EQ(vorn_ecp_set_curve_byname(kP256), SUCCESS);
  VectorRun run;
  const auto doc = load_wycheproof("ecdsa_secp256r1_sha256_p1363_test.json");
  for (const auto &group : doc["testGroups"]) {
    const vorn_ec_point_t puk = as_point(fixed(unhex(group["publicKey"]["wx"]), 32),
                                         fixed(unhex(group["publicKey"]["wy"]), 32));
    for (const auto &t : group["tests"]) {
      const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
      const Bytes sig_bytes = unhex(t["sig"]);
      const vorn_dgst_t md = as_digest(sha256(unhex(t["msg"])));
      // Stays false for a signature of the wrong size, which therefore counts as rejected without
      // asking the device.
      bool accepted = false;
      if (sig_bytes.size() == 64) {  // r || s of 32 bytes each; other sizes are not signatures
        vorn_ecdsa_sig_t sig{};
        sig.qlen = 32;
        std::memcpy(sig.r, sig_bytes.data(), 32);
        std::memcpy(sig.s, sig_bytes.data() + 32, 32);
        accepted = vorn_ecp_ecdsa_verify_dgst(&sig, &md, &puk) == SUCCESS;
      }
      // Vectors can also be marked acceptable. Those match neither condition, so either outcome
      // passes, but they are still counted.
      if (t["result"] == "valid") {
        EXPECT_TRUE(accepted) << id;
      }
      if (t["result"] == "invalid") {
        EXPECT_FALSE(accepted) << id;
      }
      ++run.checked;
    }
  }
  report("ecdsa_secp256r1_sha256_p1363_test.json", run);
}

TEST_F(KeyKnownAnswers, EcdhWithAnImportedEphemeralKey) {
  ASSERT_EQ(vorn_ecp_set_curve_byname(kP256), SUCCESS);
  VectorRun run;
  const auto doc = load_wycheproof("ecdh_secp256r1_ecpoint_test.json");
  for (const auto &group : doc["testGroups"]) {
    for (const auto &t : group["tests"]) {
      const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
      const Bytes pub = unhex(t["public"]);
      const Bytes priv = fixed(unhex(t["private"]), 32);
      // The import replaces the private key of the previous vector in slot 3. The scalar must be
      // exactly 32 bytes, because 256 bits are read from it.
      ASSERT_EQ(vorn_import_plaintext_key(kEphemeral, 3, priv.data(), 256), SUCCESS) << id;
      bool same = false;
      vorn_status_t st = E_PARAM;  // an encoding other than an uncompressed point is refused here
      // 65 bytes are the marker, x in bytes 1 to 32 and y in 33 to 64. Other encodings, such as
      // compressed points, leave st at E_PARAM.
      if (pub.size() == 65 && pub[0] == 0x04) {
        const vorn_ec_point_t peer =
            as_point(Bytes(pub.begin() + 1, pub.begin() + 33), Bytes(pub.begin() + 33, pub.end()));
        Bytes ss(32);
        st = vorn_ecp_ecccdh_2e(&peer, 3, ss.data());
        // The output is compared only after success, so bytes of a failed exchange can never count
        // as a match.
        same = st == SUCCESS && ss == unhex(t["shared"]);
      }
      if (t["result"] == "valid") {
        EXPECT_TRUE(same) << id << " status " << st;
      } else if (t["result"] == "invalid") {
        // For a bad peer point the status itself must be an error; a wrong secret delivered with
        // SUCCESS would not do.
        EXPECT_NE(st, SUCCESS) << id << " " << t["comment"];
      }
      ++run.checked;
    }
  }
  report("ecdh_secp256r1_ecpoint_test.json", run);
}

TEST_F(KeyKnownAnswers, RsaPkcs1Sha256Verification) {
  VectorRun run;
  const auto doc = load_wycheproof("rsa_signature_2048_sha256_test.json");
  for (const auto &group : doc["testGroups"]) {
    const Bytes n = fixed(unhex(group["publicKey"]["modulus"]), 256);
    const Bytes e_bytes = unhex(group["publicKey"]["publicExponent"]);
    std::uint32_t e = 0;
    // Folds the big-endian exponent into 32 bits: 01 00 01 goes 1, 256, 65537. Longer exponents
    // would lose their top bytes.
    for (std::uint8_t b : e_bytes) e = e << 8 | b;
    for (const auto &t : group["tests"]) {
      const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
      const Bytes sig = unhex(t["sig"]);
      // vorn_rsa_verify takes the whole 256-byte representative, not the digest, so the padding is
      // built on this side.
      const Bytes em = pkcs1_sha256(sha256(unhex(t["msg"])), 256);
      // A signature of another length is no 2048-bit signature.
      const bool accepted =
          sig.size() == 256 && vorn_rsa_verify(sig.data(), 1, n.data(), e, em.data()) == SUCCESS;
      if (t["result"] == "valid") {
        EXPECT_TRUE(accepted) << id;
      }
      if (t["result"] == "invalid") {
        EXPECT_FALSE(accepted) << id << " " << t["comment"];
      }
      ++run.checked;
    }
  }
  report("rsa_signature_2048_sha256_test.json", run);
}

// ---- Device keys against OpenSSL -----------------------------------------------------

using DeviceKeys = EngineSim;

TEST_F(DeviceKeys, DerivedStaticKeySignsWhatOpenSslVerifies) {
  ASSERT_EQ(vorn_ecp_set_curve_byname(kP256), SUCCESS);
  const std::string salt = "salt", info = "info";
  // Everything but the salt is fixed, including slot 14, so each call replaces the same static key
  // and differences in the result come from the salt alone.
  const auto gen = [&](const std::string &s) {
    return vorn_ecp_gen_sprk(14, kSeedSource, reinterpret_cast<const std::uint8_t *>(s.data()),
                             static_cast<std::uint32_t>(s.size()),
                             reinterpret_cast<const std::uint8_t *>(info.data()),
                             static_cast<std::uint32_t>(info.size()), kSha256);
  };
  ASSERT_EQ(gen(salt), SUCCESS);
  vorn_ec_point_t puk{};
  // The private key stays in its slot; the point read here is what the outside world can check
  // signatures with.
  ASSERT_EQ(vorn_ecp_gen_puk(&puk, kStatic, 14), SUCCESS);
  ASSERT_EQ(puk.qlen, 32u);
  const Bytes dgst = sha256(Bytes{'h', 'i'});
  const vorn_dgst_t md = as_digest(dgst);
  vorn_ecdsa_sig_t sig{};
  ASSERT_EQ(vorn_ecp_ecdsa_sign_dgst(&sig, &md, kStatic, 14, nullptr), SUCCESS);
  ASSERT_EQ(sig.qlen, 32u);
  const Pkey key = p256_public(puk);
  ASSERT_TRUE(key);
  // OpenSSL checks first, independently of the device. The device's own verification alone could
  // hide an error shared by signing and verifying.
  EXPECT_TRUE(openssl_verifies(key.get(), dgst, der_signature(sig)));
  EXPECT_EQ(vorn_ecp_ecdsa_verify_dgst(&sig, &md, &puk), SUCCESS);
  // One changed bit in s must be enough to make the device refuse a signature it has just
  // accepted.
  sig.s[5] ^= 1;
  EXPECT_NE(vorn_ecp_ecdsa_verify_dgst(&sig, &md, &puk), SUCCESS);

  // The same salt, info and hash give the same key; another salt another.
  ASSERT_EQ(gen(salt), SUCCESS);
  // Zeroed just like puk, so the comparison of the whole structures does not depend on bytes the
  // call leaves alone.
  vorn_ec_point_t again{};
  ASSERT_EQ(vorn_ecp_gen_puk(&again, kStatic, 14), SUCCESS);
  EXPECT_EQ(std::memcmp(&again, &puk, sizeof puk), 0);
  ASSERT_EQ(gen("other salt"), SUCCESS);
  ASSERT_EQ(vorn_ecp_gen_puk(&again, kStatic, 14), SUCCESS);
  EXPECT_NE(std::memcmp(again.x, puk.x, 32), 0);
  EXPECT_EQ(vorn_ecp_validate_puk(&puk, 0), SUCCESS);
  // For a given x only y and p - y lie on the curve, so changing the lowest bit of y moves the
  // point off it.
  puk.y[31] ^= 1;
  EXPECT_NE(vorn_ecp_validate_puk(&puk, 0), SUCCESS);
}

TEST_F(DeviceKeys, RawRsaSignatureEqualsOpenSslPkcs1Signature) {
  EVP_PKEY *raw = EVP_RSA_gen(2048);
  ASSERT_NE(raw, nullptr);
  // From here on key owns the OpenSSL key; raw remains usable as a plain pointer while key exists.
  const Pkey key(raw);
  // Null pointers let OpenSSL allocate the numbers, so both must be freed below.
  BIGNUM *bn_n = nullptr, *bn_d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_N, &bn_n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_D, &bn_d), 1);
  Bytes n(256), d(256);
  // The padded conversion keeps leading zeros. The private exponent can be shorter than 256 bytes,
  // and without the padding its bytes would sit at the wrong end.
  BN_bn2binpad(bn_n, n.data(), 256);
  BN_bn2binpad(bn_d, d.data(), 256);
  BN_free(bn_n);
  // Also wipes the private exponent, unlike the plain free used for the public modulus.
  BN_clear_free(bn_d);

  const Bytes dgst = sha256(Bytes(100, 0x42));
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(raw, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // With the digest type set, OpenSSL takes the bare digest and builds the padding itself, which
  // makes the result an independent check of pkcs1_sha256().
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  Bytes expected(256);
  std::size_t len = expected.size();
  ASSERT_EQ(EVP_PKEY_sign(ctx, expected.data(), &len, dgst.data(), dgst.size()), 1);
  EVP_PKEY_CTX_free(ctx);

  const Bytes em = pkcs1_sha256(dgst, 256);
  Bytes sig(256);
  ASSERT_EQ(vorn_rsa_sign(sig.data(), 1, n.data(), 65537, d.data(), em.data(), nullptr), SUCCESS);
  // PKCS#1 v1.5 signing uses no random input, so the two signatures must match byte for byte.
  EXPECT_EQ(sig, expected);
  EXPECT_EQ(vorn_rsa_verify(sig.data(), 1, n.data(), 65537, em.data()), SUCCESS);
  Bytes other = em;
  // Changes the last byte of the digest inside the representative, while the signature stays the
  // valid one.
  other.back() ^= 1;
  EXPECT_NE(vorn_rsa_verify(sig.data(), 1, n.data(), 65537, other.data()), SUCCESS);
}

// ---- Key slots: wrap, derivation --------------------------------------------------------

// OpenSSL's AES key wrap (RFC 3394, or RFC 5649 with padding) of `key` under `kek`.
Bytes openssl_wrap(const Bytes &kek, const Bytes &key, bool pad) {
  // The KEK length selects the cipher: 32 bytes with padding give AES-256-WRAP-PAD.
  const std::string name = "AES-" + std::to_string(kek.size() * 8) + (pad ? "-WRAP-PAD" : "-WRAP");
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Wrapping adds 8 bytes, and padding to a multiple of 8 at most 7 more, so 16 extra bytes are
  // enough. The resize below cuts the result to what was really written.
  Bytes out(key.size() + 16);
  int n = 0, m = 0;
  // No IV is given, so the initial value defined for each wrap algorithm applies.
  EVP_EncryptInit_ex2(ctx, cipher, kek.data(), nullptr, nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &n, key.data(), static_cast<int>(key.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  out.resize(static_cast<std::size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

// The reference side of the slot checks, computed by OpenSSL without the device.
Bytes hmac_sha256(const Bytes &key, const Bytes &msg) {
  Bytes out(32);
  std::size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), msg.data(),
            msg.size(), out.data(), out.size(), &n);
  return out;
}

// The key in symmetric slot `slot` (256 bits) as HMAC-SHA-256 over `msg`.
Bytes hmac_with_slot(std::uint32_t slot, const Bytes &msg) {
  // The tests here use this to check a key inside a slot without reading it out: if the MAC equals
  // hmac_sha256() under the expected key, the slot holds that key.
  vorn_dgst_t md{};
  EXPECT_EQ(_vorn_hmac(&md, msg.data(), len32(msg), kSha256, kSymmetric, slot, 256), SUCCESS);
  return Bytes(md.dgst, md.dgst + md.dlen);
}

using KeySlots = EngineSim;

TEST_F(KeySlots, WrappedExportAndImportAgreeWithOpenSsl) {
  const Bytes kek = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes key = unhex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(vorn_import_plaintext_key(kSymmetric, 1, kek.data(), 256), SUCCESS);
  ASSERT_EQ(vorn_import_plaintext_key(kSymmetric, 2, key.data(), 256), SUCCESS);
  // Mode 1 is compared with the unpadded wrap and mode 2 with the padded one. For a 32-byte key
  // both results are 32 + 8 = 40 bytes, but with different contents.
  for (const auto &[mode, pad] : {std::pair{1u, false}, std::pair{2u, true}}) {
    SCOPED_TRACE("wrap mode " + std::to_string(mode));
    // Exactly the wrapped size, so the comparison below covers length and content together; the
    // 0xA5 filling would show bytes the export did not write.
    Bytes wrapped(40, 0xA5);
    ASSERT_EQ(vorn_export_wrapped_key(kSymmetric, 2, wrapped.data(), 256, 1, 256, mode, nullptr),
              SUCCESS);
    EXPECT_EQ(wrapped, openssl_wrap(kek, key, pad));
  }
  // A key wrapped by OpenSSL comes in and works as the same key in the call.
  const Bytes other = unhex("8899aabbccddeeff00112233445566770f0e0d0c0b0a09080706050403020100");
  const Bytes wrapped = openssl_wrap(kek, other, false);
  ASSERT_EQ(vorn_import_wrapped_key(kSymmetric, 4, wrapped.data(), 256, 1, 256, 1, nullptr),
            SUCCESS);
  const Bytes msg(77, 0x21);
  EXPECT_EQ(hmac_with_slot(4, msg), hmac_sha256(other, msg));
  Bytes tampered = wrapped;
  // Key wrap carries an integrity check, so a single changed bit must make the import fail instead
  // of storing a different key.
  tampered[3] ^= 1;
  EXPECT_NE(vorn_import_wrapped_key(kSymmetric, 5, tampered.data(), 256, 1, 256, 1, nullptr),
            SUCCESS);
}

// OpenSSL's KBKDF (HMAC-SHA-256) of a 32-byte key.
Bytes openssl_kbkdf(const Bytes &key, const Bytes &label, const Bytes &context, const Bytes *seed,
                    bool l_and_separator) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  // One variable serves both switches. The parameters keep its address, not its value, so it must
  // live until the derivation has run.
  int use = l_and_separator ? 1 : 0;
  // The entries point at the caller's bytes without copying them. OpenSSL's names differ from the
  // ones used here: the label goes in as the salt and the context as the info. The casts are
  // needed because the constructors take non-const pointers.
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE,
                                       const_cast<char *>(seed ? "FEEDBACK" : "COUNTER"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>("HMAC"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t *>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t *>(label.data()), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<std::uint8_t *>(context.data()), context.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &use),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &use),
  };
  // A seed is what selects feedback mode above, and only then is it added.
  if (seed != nullptr) {
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t *>(seed->data()), seed->size()));
  }
  // The end marker has to come last, hence after the optional seed.
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(32);
  // The output size is also the length L that goes into the derivation when it is switched on, so
  // 32 bytes here must match the 256 bits asked of the device.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params.data()), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST_F(KeySlots, DerivedKeysAgreeWithOpenSsl) {
  const Bytes ikey = unhex("f0e0d0c0b0a090807060504030201000ffeeddccbbaa99887766554433221100");
  const Bytes label = {'l', 'a', 'b', 'e', 'l'}, context = {'c', 't', 'x'};
  // 32 bytes, the IV length used with SHA-256. It is passed in all four cases; with feedback 0 it
  // must have no influence on the key.
  const Bytes iv(32, 0x5A);
  const Bytes msg(50, 0x33);
  struct Case {
    const char *name;
    std::uint32_t prf;
    // PRF 0 is expected to mix in L and the separator, PRF 1 to leave both out. Crossed with
    // feedback this gives the four rows.
    std::uint32_t feedback;
  } cases[] = {{"counter, L and separator", 0, 0},
               {"counter, bare", 1, 0},
               {"feedback, L and separator", 0, 1},
               {"feedback, bare", 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case derives into slot 6, so a derivation that did nothing would leave the previous
    // key there and fail the MAC comparison.
    ASSERT_EQ(
        _vorn_kdf(kSymmetric, 6, 256, c.prf, kSha256, c.feedback, iv.data(), 0, 0, kKeyInCall,
                  addr(ikey), 256, label.data(), len32(label), context.data(), len32(context)),
        SUCCESS);
    const Bytes expected =
        openssl_kbkdf(ikey, label, context, c.feedback != 0 ? &iv : nullptr, c.prf == 0);
    EXPECT_EQ(hmac_with_slot(6, msg), hmac_sha256(expected, msg));
  }
  // Key expansion: the derivation with an empty label.
  ASSERT_EQ(_vorn_key_expansion(kSymmetric, 7, 256, 0, kSha256, 0, nullptr, 0, 0, kKeyInCall,
                                addr(ikey), 256, context.data(), len32(context)),
            SUCCESS);
  // The empty first braces are the label, and true matches PRF 0 in the call above.
  EXPECT_EQ(hmac_with_slot(7, msg),
            hmac_sha256(openssl_kbkdf(ikey, {}, context, nullptr, true), msg));
  // PBKDF2 with HMAC-SHA-256.
  const Bytes password = {'p', 'a', 's', 's'}, salt = {'N', 'a', 'C', 'l'};
  // The password goes in as a key in the call, so its length is given in bits: 4 bytes are 32.
  ASSERT_EQ(_vorn_pbkdf(kSymmetric, 8, 256, 0, kSha256, 1000, kKeyInCall, addr(password),
                        bits_of(password), salt.data(), len32(salt)),
            SUCCESS);
  Bytes pbkdf2(32);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()),
                              static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), 1000, EVP_sha256(), 32, pbkdf2.data()),
            1);
  // Both sides use 1000 iterations and 32 bytes of output; a difference in either would change the
  // key and so the MAC.
  EXPECT_EQ(hmac_with_slot(8, msg), hmac_sha256(pbkdf2, msg));
}

TEST_F(KeySlots, SymmetricAndStaticKeysSurviveARestartEphemeralKeysDoNot) {
  const Bytes key(32, 0x6B);
  ASSERT_EQ(vorn_import_plaintext_key(kSymmetric, 9, key.data(), 256), SUCCESS);
  ASSERT_EQ(vorn_ecp_set_curve_byname(kP256), SUCCESS);
  ASSERT_EQ(vorn_ecp_gen_sprk(10, kSeedSource, nullptr, 0, nullptr, 0, kSha256), SUCCESS);
  ASSERT_EQ(vorn_ecp_gen_eprk(11), SUCCESS);
  vorn_ec_point_t static_puk{}, ephemeral_puk{};
  ASSERT_EQ(vorn_ecp_gen_puk(&static_puk, kStatic, 10), SUCCESS);
  ASSERT_EQ(vorn_ecp_gen_puk(&ephemeral_puk, kEphemeral, 11), SUCCESS);
  const Bytes msg(10, 1);
  // Taken before the restart as the reference, since the slot's key is compared by its effect.
  const Bytes mac = hmac_with_slot(9, msg);

  // The interface is closed before the simulator restarts and opened again by serial number
  // afterwards, so the client does not go on with a connection to the old process.
  ASSERT_EQ(vorn_cmd_iface_deinit(), SUCCESS);
  sim_.restart();
  const std::wstring w(serial_.begin(), serial_.end());
  ASSERT_EQ(vorn_cmd_iface_init(w.c_str()), SUCCESS);

  EXPECT_EQ(hmac_with_slot(9, msg), mac);
  vorn_ec_point_t after{};
  ASSERT_EQ(vorn_ecp_gen_puk(&after, kStatic, 10), SUCCESS);
  // Both structures began zeroed, so comparing them whole is meaningful.
  EXPECT_EQ(std::memcmp(&after, &static_puk, sizeof after), 0);
  EXPECT_NE(vorn_ecp_gen_puk(&after, kEphemeral, 11), SUCCESS) << "ephemeral keys live in memory";

  // Surviving a restart must not mean surviving a clear: the slot that just worked has to be
  // refused afterwards.
  ASSERT_EQ(vorn_clear_key(kSymmetric, 9, 256), SUCCESS);
  vorn_dgst_t md{};
  EXPECT_NE(_vorn_hmac(&md, msg.data(), len32(msg), kSha256, kSymmetric, 9, 256), SUCCESS);
}

// ---- OTP, identity, random numbers ------------------------------------------------------

using Maintenance = EngineSim;

TEST_F(Maintenance, OtpProgramsClearBitsLocksAndReadsBack) {
  // Read before programming, because the later checks depend on these bytes starting out as 0xFF.
  Bytes fresh(16);
  ASSERT_EQ(vorn_read_otp(fresh.data(), 16, 0x100), SUCCESS);
  EXPECT_EQ(fresh, Bytes(16, 0xFF)) << "unprogrammed bytes";
  // Programming turns ones into zeros, so from 0xFF any value can be reached once, and these bytes
  // read back exactly.
  const Bytes data = {0x0F, 0xF0, 0x00, 0x5A};
  ASSERT_EQ(vorn_program_otp(data.data(), 4, 0x100), SUCCESS);
  Bytes back(4);
  ASSERT_EQ(vorn_read_otp(back.data(), 4, 0x100), SUCCESS);
  EXPECT_EQ(back, data);
  // The lock state reads as bits: 1 for write, 2 for read, 3 for both.
  EXPECT_EQ(vorn_get_otp_rwlck(0x100), 0u);
  ASSERT_EQ(vorn_lock_otp(0x100, 4, 1), SUCCESS);
  EXPECT_EQ(vorn_get_otp_rwlck(0x100), 1u);
  EXPECT_NE(vorn_program_otp(data.data(), 4, 0x100), SUCCESS) << "write-locked";
  // A write lock alone must leave reading possible.
  ASSERT_EQ(vorn_read_otp(back.data(), 4, 0x100), SUCCESS);
  ASSERT_EQ(vorn_lock_otp(0x100, 4, 2), SUCCESS);
  // The second lock adds to the first: 1 and 2 make 3.
  EXPECT_EQ(vorn_get_otp_rwlck(0x100), 3u);
  EXPECT_NE(vorn_read_otp(back.data(), 4, 0x100), SUCCESS) << "read-locked";

  ASSERT_EQ(vorn_cmd_iface_deinit(), SUCCESS);
  // This 3 looks the same as a range locked both ways, so the value below proves something only
  // because the interface is open again by then.
  EXPECT_EQ(vorn_get_otp_rwlck(0x100), 3u) << "no interface: a failed exchange reads as 3";
  sim_.restart();
  const std::wstring w(serial_.begin(), serial_.end());
  ASSERT_EQ(vorn_cmd_iface_init(w.c_str()), SUCCESS);
  EXPECT_EQ(vorn_get_otp_rwlck(0x100), 3u) << "locks are permanent";
  Bytes other(4);
  // The locks covered 4 bytes, 0x100 to 0x103. The next address must still be readable and
  // unprogrammed.
  ASSERT_EQ(vorn_read_otp(other.data(), 4, 0x104), SUCCESS);
  EXPECT_EQ(other, Bytes(4, 0xFF));
}

TEST_F(Maintenance, IdentityRandomWordsAndDrbg) {
  // The identity is read twice because its value is not known in advance; it only has to be
  // stable.
  std::uint8_t uid[32], again[32];
  ASSERT_EQ(vorn_get_uid(uid, 0), SUCCESS);
  ASSERT_EQ(vorn_get_uid(again, 0), SUCCESS);
  EXPECT_EQ(std::memcmp(uid, again, 32), 0);
  Bytes words(256, 0), more(256, 0);
  // The count is in 32-bit words: 64 words fill the 256 bytes. Equal results from two calls are
  // too unlikely to happen by chance.
  ASSERT_EQ(vorn_rand(words.data(), 64), SUCCESS);
  ASSERT_EQ(vorn_rand(more.data(), 64), SUCCESS);
  EXPECT_NE(words, more);

  ASSERT_EQ(vorn_drbg_instantiate(2, 256, 0, nullptr, 0, nullptr, 0), SUCCESS);
  Bytes out(128, 0);
  // Here the length is in bits: 1024 bits fill the 128 bytes.
  ASSERT_EQ(vorn_drbg_generate(out.data(), 1024, 0, 0, nullptr, 0, 0), SUCCESS);
  EXPECT_NE(out, Bytes(128, 0));
  ASSERT_EQ(vorn_drbg_uninstantiate(), SUCCESS);
  // Generating needs an instantiated DRBG, so the same kind of call must fail once it has been
  // removed.
  EXPECT_NE(vorn_drbg_generate(out.data(), 128, 0, 0, nullptr, 0, 0), SUCCESS);
}

}  // namespace
}  // namespace hexra::engine_test
