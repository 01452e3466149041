// Incremental SHA-256 (FIPS 180-4) for the library's own digests and HMACs.
// The context lives on the caller's stack; final() wipes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexra::tolk {

struct Sha256 {
  std::uint32_t h[8];      // chaining state
  std::uint8_t block[64];  // partial block
  std::size_t fill;        // bytes in `block`
  std::uint64_t total;     // bytes consumed so far
};

inline constexpr std::size_t kSha256Len = 32;
inline constexpr std::size_t kSha256Block = 64;

void sha256_init(Sha256 &ctx);
void sha256_update(Sha256 &ctx, const std::uint8_t *data, std::size_t len);
// Pads, writes the 32-byte digest to `out` and wipes the context.
void sha256_final(Sha256 &ctx, std::uint8_t out[32]);

}  // namespace hexra::tolk
