// Time the device spends on a command before its reply is ready
// (`serve --device-time CMD=DURATION`). Commands are named by a readable name
// (see kCommandNames in command_times.cpp) or by their codes, `0xFF` for every
// sub-command of a feature or `0xFF:0xSS` for one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hexra::sim {

// Longest device time one command may be given.
inline constexpr std::chrono::seconds kMaxDeviceTime{60};

class CommandTimes {
 public:
  // `sub` absent: every sub-command of the feature without a time of its own.
  void set(std::uint8_t feature, std::optional<std::uint8_t> sub, std::chrono::nanoseconds time);
  std::chrono::nanoseconds of(std::uint8_t feature, std::uint8_t sub) const;
  bool empty() const { return times_.empty(); }

 private:
  static constexpr int kAnySub = -1;
  std::map<std::pair<int, int>, std::chrono::nanoseconds> times_;
};

// Adds one "CMD=DURATION" (DURATION: a whole number with unit us, ms or s, at
// most kMaxDeviceTime); a later time for the same command replaces the
// earlier. Throws std::invalid_argument with the reason.
void add_device_time(CommandTimes &times, std::string_view item);

// The readable command names, separated by ", " (for messages and help).
std::string command_time_names();

}  // namespace hexra::sim
