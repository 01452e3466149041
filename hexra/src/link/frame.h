// Byte-level access to command frames (layout in include/hexra/link.h).
#pragma once

#include <cstdint>

namespace hexra::frame {

inline std::uint16_t length(const std::uint8_t *f) noexcept {
  // Low byte first: 0x2C 0x01 reads as 0x012C, 300.
  return static_cast<std::uint16_t>(f[0] | (f[1] << 8));
}
inline void set_length(std::uint8_t *f, std::uint16_t len) noexcept {
  f[0] = static_cast<std::uint8_t>(len & 0xFFu);
  f[1] = static_cast<std::uint8_t>(len >> 8);
}

// Offsets from the frame's start; the length fills bytes 0 and 1, so the one-byte header fields
// begin at 2.
constexpr unsigned kOffCommand = 2;
constexpr unsigned kOffFeature = 3;
constexpr unsigned kOffSub = 4;
constexpr unsigned kOffStatus = 5;
constexpr unsigned kOffPayload = 6;

}  // namespace hexra::frame
