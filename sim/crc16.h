#pragma once

#include <cstdint>
#include <span>

namespace hexra::sim {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR. "123456789" gives 0x31C3.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes);

}  // namespace hexra::sim
