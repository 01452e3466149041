// The hash identifiers the engine knows: block size (sizes the update frames)
// and digest length (identifiers 2..8; 0 where the device defines it).
#pragma once

#include <array>
#include <cstdint>

namespace hexra::engine {

struct HashInfo {
  std::uint32_t block;
  std::uint32_t digest;
};

inline constexpr std::array<HashInfo, 9> kHashes{{
    {64, 0},    // 0: device-defined
    {64, 0},    // 1: device-defined
    {64, 28},   // 2: SHA-224
    {64, 32},   // 3: SHA-256
    {128, 48},  // 4: SHA-384
    {128, 64},  // 5: SHA-512
    {128, 28},  // 6: SHA-512/224
    {128, 32},  // 7: SHA-512/256
    {64, 32},   // 8: device-defined 256-bit hash, 64-byte blocks
}};

inline bool known_hash(std::uint32_t id) { return id < kHashes.size(); }

}  // namespace hexra::engine
