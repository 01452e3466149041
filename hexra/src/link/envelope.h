// The frame envelope of the link's callers inside libhexra (the engine client
// and the PKCS#11 module): little-endian fields, a request begun in the shared
// frame buffer, and its CRC and exchange. Header only, so that their objects
// still link against a scripted stand-in for the link's frame functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hexra/link.h"
#include "wipe.h"

namespace hexra::envelope {

// Little-endian fields; a value wider than its field keeps its low bytes. In
// a namespace of their own, which a caller takes in with one using-directive.
namespace fields {
template <unsigned Bytes>
inline void put_le(std::uint8_t *at, std::uint64_t v) noexcept {
  for (unsigned i = 0; i < Bytes; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u8(std::uint8_t *frame, std::size_t offset, std::uint64_t v) noexcept {
  put_le<1>(frame + offset, v);
}
inline void put_u16(std::uint8_t *frame, std::size_t offset, std::uint64_t v) noexcept {
  put_le<2>(frame + offset, v);
}
inline void put_u32(std::uint8_t *frame, std::size_t offset, std::uint64_t v) noexcept {
  put_le<4>(frame + offset, v);
}
inline void put_u64(std::uint8_t *frame, std::size_t offset, std::uint64_t v) noexcept {
  put_le<8>(frame + offset, v);
}
inline std::uint32_t get_u32(const std::uint8_t *frame, std::size_t offset) noexcept {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(frame[offset + i]) << (8 * i);
  return v;
}
}  // namespace fields
using namespace fields;

// What begin() does with the bytes of the request area: the module's requests
// go out zeroed; the engine's are written field by field over what the buffer
// holds, and the device reads only the fields a request sets.
enum class Area { kZeroed, kAsIs };

// The shared frame buffer with its header written for a request of `total`
// bytes.
inline std::uint8_t *begin(Area area, std::uint16_t total, std::uint32_t command,
                           std::uint32_t feature, std::uint32_t sub) noexcept {
  std::uint8_t *frame = cmd_buf_ptr_get();
  if (area == Area::kZeroed) std::memset(frame, 0, total);
  cmd_header_init(frame, total, command, feature, sub);
  return frame;
}

// How a request travels once sealed: cmd_execution on an interface the caller
// holds open, or puf_cmd_execution, which opens and closes it around the frame.
using Exchange = vorn_status_t (*)(std::uint8_t *frame, std::uint16_t expected);

// Writes the CRC of a request begun with begin() and exchanges it, reading
// back `reply` bytes; the link's status as is.
inline vorn_status_t send(std::uint8_t *frame, std::uint16_t reply, Exchange exchange) noexcept {
  const vorn_status_t st = cmd_crc_calc(frame);
  if (st != SUCCESS) return st;
  return exchange(frame, reply);
}

}  // namespace hexra::envelope
