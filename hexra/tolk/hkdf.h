// The two HKDF-SHA-256 steps (RFC 5869) behind the session-key derivation,
// kept separate so they can be checked against published vectors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexra::tolk {

// PRK = HMAC-SHA-256(salt, ikm). An empty salt acts as 32 zero bytes.
void hkdf_extract(const std::uint8_t *salt, std::size_t salt_len, const std::uint8_t *ikm,
                  std::size_t ikm_len, std::uint8_t prk[32]);

// T(1) = HMAC-SHA-256(prk, info || 0x01): the first 32 bytes of the output
// keying material, whatever the requested output length.
void hkdf_expand_first_block(const std::uint8_t prk[32], const std::uint8_t *info,
                             std::size_t info_len, std::uint8_t out[32]);

}  // namespace hexra::tolk
