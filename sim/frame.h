// Command frames as the device sees them, and their cut into 64-byte reports.
//   off  size  field
//    0    2    total length, little-endian (counts everything incl. CRC)
//    2    1    command code (0xEF)
//    3    1    feature code
//    4    1    sub-command
//    5    1    status (0 in requests)
//    6    n    payload
//   len-2 2    CRC-16/XMODEM over bytes 0..len-3, low byte first
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hexra::sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kReportSize = 64;
inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::size_t kFrameMinSize = 8;
inline constexpr std::size_t kFrameMaxSize = 2368;
inline constexpr std::size_t kFrameMaxPayload = kFrameMaxSize - kFrameMinSize;
inline constexpr std::uint8_t kCommandCode = 0xEF;

// A well-formed request; payload points into the frame it was parsed from.
struct Request {
  std::uint8_t command = 0;
  std::uint8_t feature = 0;
  std::uint8_t sub = 0;
  std::span<const std::uint8_t> payload;
};

// The length field of the bytes (at least 2 of them).
std::uint16_t frame_length(std::span<const std::uint8_t> bytes);
// frame holds exactly one frame of at least kFrameMinSize bytes.
bool frame_crc_valid(std::span<const std::uint8_t> frame);
Request parse_request(std::span<const std::uint8_t> frame);

// A complete frame with command code 0xEF; payload at most kFrameMaxPayload.
Bytes build_frame(std::uint8_t feature, std::uint8_t sub, std::uint8_t status,
                  std::span<const std::uint8_t> payload);

// Consecutive pieces of at most 64 bytes. With pad, every piece is a full
// report (the last zero-padded); without, the last piece keeps its length.
std::vector<Bytes> split_reports(std::span<const std::uint8_t> bytes, bool pad = true);

}  // namespace hexra::sim
