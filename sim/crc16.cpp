/*
 * Computes the checksum bit by bit, highest bit first, without a table.
 */
#include "crc16.h"

namespace hexra::sim {

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes) {
  unsigned crc = 0;
  for (std::uint8_t byte : bytes) {
    crc ^= static_cast<unsigned>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
    }
  }
  // Shifting pushes bits above bit 15; the mask drops them.
  return static_cast<std::uint16_t>(crc & 0xFFFFu);
}

}  // namespace hexra::sim
