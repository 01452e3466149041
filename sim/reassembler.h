// Collects the 64-byte reports of one connection into request frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame.h"

namespace hexra::sim {

class Reassembler {
 public:
  enum class Result {
    NeedMore,   // a frame is in progress
    Frame,      // frame() holds a complete frame (CRC not yet checked)
    BadLength,  // the report started a frame with an impossible length and was discarded
  };

  // The first report of a frame gives its length; later reports add bytes up
  // to that length, and whatever follows in the last report (padding) is
  // dropped.
  Result push(std::span<const std::uint8_t> report);

  // Valid after push() returned Frame, until the next push().
  std::span<const std::uint8_t> frame() const { return buffer_; }

 private:
  Bytes buffer_;
  std::size_t expected_ = 0;  // 0: waiting for the first report of a frame
};

}  // namespace hexra::sim
