/*
 * Reads the fields of request frames, builds reply frames and cuts byte strings into reports. The
 * reading functions index without bounds checks, so a caller first needs two bytes for the length,
 * then the complete frame for the CRC check and the parse. Replies take the opposite path, through
 * build_frame and then split_reports.
 */
#include "frame.h"

#include <algorithm>
#include <stdexcept>

#include "crc16.h"

namespace hexra::sim {

// Bytes 40 09 (hex) give 0x0940, or 2368, the largest frame.
std::uint16_t frame_length(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

bool frame_crc_valid(std::span<const std::uint8_t> frame) {
  std::size_t n = frame.size();
  std::uint16_t crc = crc16_xmodem(frame.first(n - 2));
  return frame[n - 2] == (crc & 0xFFu) && frame[n - 1] == (crc >> 8);
}

// Drops six header and two CRC bytes: a 10-byte frame leaves a 2-byte payload. The payload is a
// view, so the frame must outlive the Request.
Request parse_request(std::span<const std::uint8_t> frame) {
  return Request{frame[2], frame[3], frame[4],
                 frame.subspan(kFrameHeaderSize, frame.size() - kFrameMinSize)};
}

Bytes build_frame(std::uint8_t feature, std::uint8_t sub, std::uint8_t status,
                  std::span<const std::uint8_t> payload) {
  if (payload.size() > kFrameMaxPayload) {
    throw std::length_error("reply payload exceeds the frame size");
  }
  std::size_t length = payload.size() + kFrameMinSize;
  Bytes frame;
  frame.reserve(length);
  frame.push_back(static_cast<std::uint8_t>(length & 0xFFu));
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(kCommandCode);
  frame.push_back(feature);
  frame.push_back(sub);
  frame.push_back(status);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Must run before the CRC bytes are appended, as it covers everything already in the frame.
  std::uint16_t crc = crc16_xmodem(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// With padding, 130 bytes become three 64-byte reports, the last holding 2 data bytes; empty input
// gives none.
std::vector<Bytes> split_reports(std::span<const std::uint8_t> bytes, bool pad) {
  std::vector<Bytes> reports;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kReportSize) {
    auto piece = bytes.subspan(offset, std::min(kReportSize, bytes.size() - offset));
    Bytes report(piece.begin(), piece.end());
    if (pad) {
      report.resize(kReportSize, 0);
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace hexra::sim
