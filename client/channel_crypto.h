// The host's cryptography for the encrypted user-verification channel:
// ephemeral P-256 key pairs and ECDH, HKDF-SHA-256, AES-256-CBC without
// padding, SHA-256 and random IVs (OpenSSL 3, EVP interfaces).
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>

#include "client/openssl_ptr.h"
#include "client/secure_bytes.h"

namespace hexra::client {

// A failure of the channel's own cryptography (a device key that is not a
// P-256 point included): not a TolkError.
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace crypto {

// A P-256 key pair made for one operation.
class EphemeralKey {
 public:
  EphemeralKey();
  // Uncompressed point, 65 bytes (0x04, X, Y).
  const Bytes &public_key() const { return public_key_; }
  // ECDH with a 65-byte uncompressed peer point: the 32-byte x-coordinate.
  // Throws ChannelError when the peer key is not a valid P-256 point.
  SecureBytes shared_secret(ByteView peer_public) const;

 private:
  PkeyPtr key_;
  Bytes public_key_;
};

// A P-256 public key from its 65-byte uncompressed encoding, validated;
// ChannelError when the bytes are no point of the curve.
PkeyPtr p256_public_key(ByteView point);

SecureBytes sha256(ByteView data);
SecureBytes hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length);
// The single channel key: HKDF-SHA-256, salt 32 zero bytes, info
// "TOLK-uv-aes-v2", 32 bytes.
SecureBytes channel_key(ByteView shared_secret);
// AES-256-CBC without padding; the input must be whole 16-byte blocks.
Bytes aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plain);
SecureBytes aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView cipher);
Bytes random_bytes(std::size_t n);

struct EncryptedPin {
  Bytes iv;   // 16 fresh random bytes
  Bytes enc;  // AES-256-CBC of SHA-256(pin), 32 bytes
};
// SHA-256 of the PIN's UTF-8 bytes, encrypted under the key with a fresh IV.
EncryptedPin encrypt_pin(std::string_view pin, ByteView key);

}  // namespace crypto
}  // namespace hexra::client
