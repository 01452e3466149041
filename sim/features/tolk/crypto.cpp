/*
 * Wraps OpenSSL 3 in small calls that take byte spans and return fixed-size arrays or Bytes. Each
 * OpenSSL object sits in an owning pointer, and check() turns a failed call into a runtime_error,
 * while bad keys, points and signatures from outside come back as nullopt, null or false. Peer
 * points enter through public_key_from_point, which both agree and verify_signature rely on for
 * validation. Signatures cross this boundary as raw r||s, so sign and verify_signature convert to
 * and from the DER form that OpenSSL's EVP calls use.
 */
#include "features/tolk/crypto.h"

#include <stdexcept>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace hexra::sim::tolk {

namespace {

// One deleter serves every OpenSSL type used here: overload resolution picks the matching free
// function. Using Owned with a further type needs an overload here first.
struct CtxFree {
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_KDF *kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX *ctx) const { EVP_KDF_CTX_free(ctx); }
  void operator()(ECDSA_SIG *sig) const { ECDSA_SIG_free(sig); }
  void operator()(OSSL_PARAM_BLD *bld) const { OSSL_PARAM_BLD_free(bld); }
  void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
  void operator()(PKCS8_PRIV_KEY_INFO *info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// OpenSSL's name for P-256. Generation, point import and the is_p256 comparison share it, so keys
// from all three routes are on the same curve.
char kCurve[] = "prime256v1";

[[noreturn]] void fail(const char *what) {
  throw std::runtime_error(std::string("openssl: ") + what);
}

void check(bool ok, const char *what) {
  if (!ok) {
    fail(what);
  }
}

// The key type is tested first, so the group name is only asked of an EC key. The query sets len
// to the name's length without the terminator, which makes the string_view comparison exact.
bool is_p256(EVP_PKEY *key) {
  char group[32] = {};
  std::size_t len = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) == 1 &&
         std::string_view(group, len) == kCurve;
}

}  // namespace

// Returns a view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

EcKey EcKey::generate() {
  Pkey key(EVP_EC_gen(kCurve));
  check(key != nullptr, "EC key generation");
  return EcKey(std::move(key));
}

std::optional<EcKey> EcKey::from_der(std::span<const std::uint8_t> der) {
  // d2i advances the pointer it is given, so it gets a local copy.
  const unsigned char *p = der.data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  // The decoder detects the key type itself, so an RSA key or one on another curve can parse and
  // has to be turned away here.
  if (!key || !is_p256(key.get())) {
    return std::nullopt;
  }
  return EcKey(std::move(key));
}

Bytes EcKey::to_der() const {
  Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key_.get()));
  check(info != nullptr, "PKCS#8 encoding");
  // With a null output pointer, i2d allocates the buffer and the caller has to free it.
  unsigned char *out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  check(len > 0, "PKCS#8 encoding");
  Bytes der(out, out + len);
  // The buffer holds the private key, so it is wiped as it is freed. The returned Bytes still
  // carries the key in the clear.
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return der;
}

PublicKey EcKey::public_key() const {
  PublicKey point{};
  std::size_t len = 0;
  // A compressed export would be 33 bytes starting with 02 or 03. Checking both length and lead
  // byte keeps the 04 X Y layout that PublicKey promises.
  check(EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size(), &len) == 1 &&
            len == point.size() && point[0] == 0x04,
        "public key export");
  return point;
}

Signature EcKey::sign(std::span<const std::uint8_t> message) const {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1,
        "sign init");
  std::size_t len = 0;
  // Without an output buffer this call only reports the largest possible size. DER signatures vary
  // in length, so the second call lowers len to the real one, and decoding below uses len rather
  // than der.size().
  check(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) == 1, "sign size");
  Bytes der(len);
  check(EVP_DigestSign(ctx.get(), der.data(), &len, message.data(), message.size()) == 1, "sign");
  const unsigned char *p = der.data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  check(sig != nullptr, "signature decoding");
  Signature raw{};
  // Padding to 32 bytes keeps s at offset 32. An r whose top byte is zero takes only 31 bytes as a
  // number; without the pad, everything after it would shift.
  check(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) == 32,
        "signature encoding");
  return raw;
}

// A peer that is no valid point yields nullopt, whereas a failure on our own side throws. The
// result is the bare x-coordinate, not yet run through a key derivation.
std::optional<Digest> EcKey::agree(std::span<const std::uint8_t> peer) const {
  Pkey peer_key = public_key_from_point(peer);
  if (!peer_key) {
    return std::nullopt;
  }
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1, "derive init");
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1) {
    return std::nullopt;
  }
  Digest secret{};
  std::size_t len = secret.size();
  check(EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == secret.size(), "ECDH");
  return secret;
}

Pkey public_key_from_point(std::span<const std::uint8_t> point) {
  // 65 is the 04 byte plus two 32-byte coordinates. The size test comes first, so an empty span is
  // never indexed.
  if (point.size() != 65 || point[0] != 0x04) {
    return nullptr;
  }
  // The builder refers to the caller's point bytes until OSSL_PARAM_BLD_to_param copies them, so
  // point must stay valid up to there.
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  check(
      bld &&
          OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) == 1 &&
          OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                           point.size()) == 1,
      "parameters");
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1, "key import");
  EVP_PKEY *raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // Takes ownership at once, so the early return below frees the key.
  Pkey key(raw);
  // The import decodes the point; this also checks it lies on the curve.
  Owned<EVP_PKEY_CTX> checker(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!checker || EVP_PKEY_public_check(checker.get()) != 1) {
    return nullptr;
  }
  return key;
}

// A malformed point, a wrong length and a mismatch all give false. Failing to build the signature
// object throws instead.
bool verify_signature(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  Pkey key = public_key_from_point(point);
  if (!key || signature.size() != 64) {
    return false;
  }
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM *r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM *s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they still belong to this
  // function and are freed here; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    fail("signature import");
  }
  unsigned char *der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  check(len > 0, "signature encoding");
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value on
  // error, so only an exact 1 counts.
  bool ok = ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(len), message.data(),
                             message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Digest out{};
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1,
        "SHA-256");
  return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Digest out{};
  std::size_t len = 0;
  char digest[] = "SHA256";
  check(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), message.data(),
                  message.size(), out.data(), out.size(), &len) != nullptr &&
            len == out.size(),
        "HMAC-SHA-256");
  return out;
}

// The parameter array stores pointers, not values, so salt, digest and both copies must live until
// EVP_KDF_derive returns. The copies exist because the construct functions take non-const
// pointers. No mode is set, so OpenSSL runs its default, extract followed by expand.
Digest hkdf_zero_salt(std::span<const std::uint8_t> secret, std::string_view info) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  Owned<EVP_KDF_CTX> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  check(ctx != nullptr, "HKDF");
  std::array<std::uint8_t, 32> salt{};
  char digest[] = "SHA256";
  Bytes secret_copy(secret.begin(), secret.end());
  Bytes info_copy(info.begin(), info.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret_copy.data(), secret_copy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size()),
      OSSL_PARAM_construct_end(),
  };
  Digest out{};
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF");
  OPENSSL_cleanse(secret_copy.data(), secret_copy.size());
  return out;
}

Bytes aes_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
              std::span<const std::uint8_t> input) {
  // With padding off, a partial block could not be finished, so lengths such as 20 are rejected
  // before any work.
  check(key.size() == 32 && iv.size() == 16 && input.size() % 16 == 0, "AES arguments");
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // Padding is on by default: encrypting 32 bytes would then give 48 and overrun out, which is
  // sized to the input.
  check(ctx &&
            EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), encrypt ? 1 : 0,
                               nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1,
        "AES init");
  Bytes out(input.size());
  int len = 0;
  int tail = 0;
  check(EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(),
                         static_cast<int>(input.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
            static_cast<std::size_t>(len + tail) == input.size(),
        "AES");
  return out;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Different lengths return at once, so only the contents, not the length, are compared in
  // constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hexra::sim::tolk
