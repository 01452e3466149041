// Sending one engine request through the shared frame buffer: header, payload
// fields, CRC and the exchange. Reply fields are read from the same buffer
// after SUCCESS.
#pragma once

#include <cstdint>
#include <cstring>

#include "frames.h"
#include "hexra/link.h"

namespace hexra::engine {

inline void put_u8(std::uint8_t *frame, std::uint16_t offset, std::uint32_t v) noexcept {
  frame[offset] = static_cast<std::uint8_t>(v & 0xFFu);
}

inline void put_u32(std::uint8_t *frame, std::uint16_t offset, std::uint32_t v) noexcept {
  for (unsigned i = 0; i < 4; ++i) frame[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_u64(std::uint8_t *frame, std::uint16_t offset, std::uint64_t v) noexcept {
  for (unsigned i = 0; i < 8; ++i) frame[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_u16(std::uint8_t *frame, std::uint16_t offset, std::uint32_t v) noexcept {
  frame[offset] = static_cast<std::uint8_t>(v & 0xFFu);
  frame[offset + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFFu);
}

inline std::uint32_t get_u32(const std::uint8_t *frame, std::uint16_t offset) noexcept {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(frame[offset + i]) << (8 * i);
  return v;
}

// Zeroes key material left in the shared buffer (or a copy) once it is sent;
// the stores are not optimised away.
inline void wipe(std::uint8_t *p, std::size_t n) noexcept {
  volatile std::uint8_t *v = p;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// The shared frame buffer with the header of `f` written.
std::uint8_t *begin_frame(const Frame &f) noexcept;

// CRC and exchange of a frame begun with begin_frame; the link's status as is.
vorn_status_t exchange_frame(const Frame &f, std::uint8_t *frame) noexcept;

// One request of `f` whose payload `fill(frame)` writes.
template <class Fill>
vorn_status_t send_frame(const Frame &f, Fill &&fill) noexcept {
  std::uint8_t *frame = begin_frame(f);
  fill(frame);
  return exchange_frame(f, frame);
}

// A request of `f` with no payload set.
inline vorn_status_t send_frame(const Frame &f) noexcept {
  return send_frame(f, [](std::uint8_t *) {});
}

// One data frame carrying `count` bytes (at most f.room).
vorn_status_t send_data(const DataFrame &f, const std::uint8_t *data, std::uint32_t count) noexcept;

}  // namespace hexra::engine
