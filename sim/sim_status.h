// Status bytes the simulator itself puts into reply frames. They belong to the
// simulator, not to the device: the device's own error codes stay below 0xF0.
#pragma once

#include <cstdint>

namespace hexra::sim::status {

inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kUnknownFeature =
    0xF0;  // no handler for the feature code (or command code not 0xEF)
inline constexpr std::uint8_t kBadCrc = 0xF1;  // CRC over the reassembled frame does not match
inline constexpr std::uint8_t kBadLength =
    0xF2;  // length field below 8 or above 2368; the report is discarded
inline constexpr std::uint8_t kUnknownSubCommand = 0xF3;  // feature known, sub-command not
inline constexpr std::uint8_t kBadPayload = 0xF4;  // payload too short or a value out of range
inline constexpr std::uint8_t kInternalError =
    0xFF;  // the handler failed; the simulator logged why

}  // namespace hexra::sim::status
