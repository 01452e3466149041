// CRC-16/XMODEM used by the command frame: polynomial 0x1021, initial value 0,
// MSB first, no reflection, no final XOR. Check value over "123456789" is 0x31C3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hexra {

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace hexra
