// The cryptography of the TOLK engine (OpenSSL 3): P-256 keys, ECDH, ECDSA
// with raw r||s signatures, SHA-256, HMAC-SHA-256, HKDF-SHA-256 and
// AES-256-CBC without padding. Failures throw std::runtime_error, except where
// a function reports bad outside input through its result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace hexra::sim::tolk {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 65>;  // uncompressed point 04 X Y
using Signature = std::array<std::uint8_t, 64>;  // r then s, 32 bytes each, big-endian

struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A P-256 key pair.
class EcKey {
 public:
  static EcKey generate();
  // From the DER of a PKCS#8 private key; nothing when it is not a P-256 key.
  static std::optional<EcKey> from_der(std::span<const std::uint8_t> der);

  Bytes to_der() const;  // PKCS#8
  PublicKey public_key() const;
  EVP_PKEY *get() const { return key_.get(); }

  // ECDSA P-256 with SHA-256 over message.
  Signature sign(std::span<const std::uint8_t> message) const;
  // The x-coordinate of the ECDH point with peer; nothing when peer is not a
  // valid uncompressed P-256 point.
  std::optional<Digest> agree(std::span<const std::uint8_t> peer) const;

 private:
  explicit EcKey(Pkey key) : key_(std::move(key)) {}
  Pkey key_;
};

// The public key as an EVP_PKEY; nothing when it is not a valid point.
Pkey public_key_from_point(std::span<const std::uint8_t> point);
bool verify_signature(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

Digest sha256(std::span<const std::uint8_t> data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
// HKDF-SHA-256 with a 32-byte zero salt and `info`, 32 bytes of output.
Digest hkdf_zero_salt(std::span<const std::uint8_t> secret, std::string_view info);
// AES-256-CBC without padding; input length a multiple of 16.
Bytes aes_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
              std::span<const std::uint8_t> input);
// Constant-time comparison of equally long byte strings.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

std::span<const std::uint8_t> as_bytes(std::string_view text);

}  // namespace hexra::sim::tolk
