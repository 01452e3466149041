/*
 * Joins reports into frames: the first report supplies the length, and buffer_ and expected_ carry
 * the partial frame from one push to the next.
 */
#include "reassembler.h"

#include <algorithm>

namespace hexra::sim {

Reassembler::Result Reassembler::push(std::span<const std::uint8_t> report) {
  if (expected_ == 0) {
    // expected_ of 0 means no frame is under way; a finished frame stays in buffer_ until this
    // point.
    buffer_.clear();
    if (report.size() < 2) {
      return Result::BadLength;
    }
    std::size_t length = frame_length(report);
    if (length < kFrameMinSize || length > kFrameMaxSize) {
      return Result::BadLength;
    }
    expected_ = length;
  }
  // Bytes beyond the frame's length are dropped.
  std::size_t take = std::min(expected_ - buffer_.size(), report.size());
  buffer_.insert(buffer_.end(), report.begin(), report.begin() + static_cast<std::ptrdiff_t>(take));
  if (buffer_.size() < expected_) {
    return Result::NeedMore;
  }
  expected_ = 0;
  return Result::Frame;
}

}  // namespace hexra::sim
