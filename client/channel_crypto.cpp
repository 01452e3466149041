/*
 * Provides the channel's key agreement, key derivation and encryption on top of OpenSSL. An
 * EphemeralKey combines with the device's public point into a shared secret, channel_key() turns
 * that into an AES key, and encrypt_pin() uses such a key on the hash of a PIN. Failures reported
 * by OpenSSL are thrown as ChannelError, so callers have no status to check.
 */
#include "client/channel_crypto.h"

#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "client/messages.h"
#include "client/p256.h"
#include "client/text.h"

namespace hexra::client::crypto {
namespace {

constexpr std::size_t kPointLen = 65;
constexpr std::size_t kSecretLen = 32;
constexpr std::string_view kChannelInfo = "TOLK-uv-aes-v2";

[[noreturn]] void fail(const char *what) { throw ChannelError(fill(msg::kCryptoFailed, {what})); }

// The EVP and RAND calls take lengths as int; a larger size would be narrowed to a wrong, possibly
// negative, value.
int int_len(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) fail("length");
  return static_cast<int>(n);
}

// Serves both directions: encrypt is 1 to encrypt and 0 to decrypt. OpenSSL gets the key and IV as
// bare pointers and reads 32 and 16 bytes, so their sizes must be checked first.
SecureBytes aes256_cbc(ByteView key, ByteView iv, ByteView in, int encrypt) {
  if (key.size() != 32 || iv.size() != 16 || in.size() % 16 != 0) fail("AES-256-CBC arguments");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), encrypt, nullptr) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    fail("AES-256-CBC set-up");
  }
  // One spare block is allocated for the cipher's output. Without padding the output is as long as
  // the input, so 32 bytes in give n = 32 and tail = 0, and the resize drops the spare.
  SecureBytes out(in.size() + 16, 0);
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), int_len(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    fail("AES-256-CBC");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace

EphemeralKey::EphemeralKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
  if (!key_) fail("P-256 key generation");
  public_key_.assign(kPointLen, 0);
  std::size_t len = 0;
  // The exported form is checked as well as the call: a compressed point would be shorter and
  // would not start with 0x04.
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key_.data(),
                                      public_key_.size(), &len) != 1 ||
      len != kPointLen || public_key_[0] != 0x04) {
    fail("P-256 public key export");
  }
}

SecureBytes EphemeralKey::shared_secret(ByteView peer_public) const {
  const PkeyPtr peer = p256_public_key(peer_public);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fail("ECDH set-up");
  // A peer rejected here is reported as a bad device key, like one rejected by p256_public_key(),
  // while the other steps report a general crypto failure.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) throw ChannelError(msg::kBadDeviceKey);
  SecureBytes secret(kSecretLen, 0);
  // On entry len tells OpenSSL the buffer's capacity; on return it holds the number of bytes
  // written.
  std::size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kSecretLen) fail("ECDH");
  return secret;
}

PkeyPtr p256_public_key(ByteView point) {
  PkeyPtr key = p256_point_key(point);
  if (!key) throw ChannelError(msg::kBadDeviceKey);
  return key;
}

SecureBytes sha256(ByteView data) {
  SecureBytes out(32, 0);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    fail("SHA-256");
  }
  return out;
}

SecureBytes hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  // A failed fetch leaves ctx null too, so the one check below covers both steps.
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) fail("HKDF set-up");
  // OSSL_PARAM entries hold non-const pointers and copy nothing, so these local copies must
  // outlive the EVP_KDF_derive call. The input key goes into SecureBytes because it is secret;
  // salt and info are not.
  SecureBytes key = secure_copy(ikm);
  Bytes salt_copy(salt.begin(), salt.end());
  Bytes info_copy(info.begin(), info.end());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(), salt_copy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size()),
      OSSL_PARAM_construct_end()};
  SecureBytes out(length, 0);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF-SHA-256");
  return out;
}

// Changing the salt, the info text or the length would derive a different key from the same
// secret, so both ends must agree on them.
SecureBytes channel_key(ByteView shared_secret) {
  const std::uint8_t salt[32] = {};
  return hkdf_sha256(shared_secret, salt, kChannelInfo, 32);
}

Bytes aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plain) {
  const SecureBytes cipher = aes256_cbc(key, iv, plain, 1);
  return Bytes(cipher.begin(), cipher.end());
}

SecureBytes aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView cipher) {
  return aes256_cbc(key, iv, cipher, 0);
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n, 0);
  if (RAND_bytes(out.data(), int_len(n)) != 1) fail("random bytes");
  return out;
}

EncryptedPin encrypt_pin(std::string_view pin, ByteView key) {
  // Hashing gives 32 bytes for a PIN of any length, exactly two AES blocks, which the unpadded
  // cipher requires.
  const SecureBytes hash =
      sha256(ByteView(reinterpret_cast<const std::uint8_t *>(pin.data()), pin.size()));
  EncryptedPin out;
  out.iv = random_bytes(16);
  out.enc = aes256_cbc_encrypt(key, out.iv, hash);
  return out;
}

}  // namespace hexra::client::crypto
