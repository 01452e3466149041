/*
 * Computes the checksum a byte at a time from a 256-entry table built at compile time, so nothing
 * has to be initialised before the first call.
 */
#include "crc16.h"

#include <array>

namespace hexra {
namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
    }
    table[i] = static_cast<std::uint16_t>(crc & 0xFFFFu);
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes) noexcept {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    // From 0, the byte 0x01 picks entry 1 and gives 0x1021; empty input returns 0.
    crc = static_cast<std::uint16_t>((static_cast<unsigned>(crc) << 8) ^
                                     kTable[((static_cast<unsigned>(crc) >> 8) ^ b) & 0xFFu]);
  }
  return crc;
}

}  // namespace hexra
