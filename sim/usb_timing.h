// Pacing of a device's reports as a USB interrupt endpoint moves them. A
// full-speed HID endpoint carries one 64-byte report per direction per 1 ms
// frame: each report takes its direction's next free millisecond.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

namespace hexra::sim {

enum class UsbTiming {
  None,       // reports pass at once
  FullSpeed,  // one report per direction per 1 ms
};

// "none" or "full-speed".
std::optional<UsbTiming> parse_usb_timing(std::string_view text);

// One direction of one device's endpoint.
class UsbLane {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFrame{1};

  // A report that may start at `start` is through at max(start, free) + 1 ms,
  // which is also when the lane is free again.
  Clock::time_point pass(Clock::time_point start) {
    free_ = std::max(start, free_) + kFrame;
    return free_;
  }

 private:
  Clock::time_point free_{};
};

}  // namespace hexra::sim
