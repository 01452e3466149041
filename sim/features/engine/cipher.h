// Block ciphers of the cipher engines: the cipher identifiers, OpenSSL cipher
// contexts fed piece by piece, and the raw block function that the modes
// OpenSSL cannot stream (CCM, XTS, CTR with a 32-bit counter) are built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "features/engine/common.h"

namespace hexra::sim::engine {

inline constexpr std::size_t kBlock = 16;

// Refuses a cipher identifier the device lacks (kUnknownId): 0 AES, 1 SM4.
void check_cipher_id(std::uint8_t id);

// OpenSSL's name of the cipher `id` with a key of key_bytes in `mode` ("ECB",
// "CBC", "GCM", ...), such as "AES-192-CBC" or "SM4-CBC". Refuses a key size
// the cipher lacks (kBadLength).
std::string cipher_name(std::uint8_t id, std::size_t key_bytes, const char *mode);

// A context of the cipher `name` keyed for one direction. `iv` may be empty
// for a cipher without one; `iv_length`, when not 0, is set before the IV
// (GCM). A cipher this OpenSSL lacks is refused as unknown (kUnknownId).
CipherCtx start_cipher(const std::string &name, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv, bool encrypt, std::size_t iv_length = 0);

// Feeds data and returns the output the context gives for it now.
Bytes cipher_update(EVP_CIPHER_CTX *ctx, std::span<const std::uint8_t> data);

// Feeds associated data to an AEAD context.
void cipher_associate(EVP_CIPHER_CTX *ctx, std::span<const std::uint8_t> data);

// Ends the context and returns its last output; nothing when OpenSSL refuses
// to end it (a bad padding, a tag that does not verify).
std::optional<Bytes> cipher_final(EVP_CIPHER_CTX *ctx);

// One block of a cipher in one direction (ECB without padding).
class BlockFunction {
 public:
  BlockFunction(std::uint8_t id, std::span<const std::uint8_t> key, bool encrypt);
  void apply(const std::uint8_t *in, std::uint8_t *out) const;

 private:
  CipherCtx ctx_;
};

}  // namespace hexra::sim::engine
