// What the command line says about one simulated device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_times.h"
#include "usb_timing.h"

namespace hexra::sim {

inline constexpr std::uint16_t kDefaultRelease = 0x0100;

// What the device's TOLK engine (feature 0x15) reports about itself and how
// long it waits for the button. Set per device with --device items.
struct TolkProfile {
  std::uint32_t tolk_version = 0x000400;     // 0x00MMmmpp: 0.4.0
  std::uint16_t protocol = 0x0103;           // major in the high byte: 1.3
  std::uint8_t sign_policies = 7;            // bits DIRECT 1, CACHED 2, NONE 4
  std::uint8_t build_flags = 0;              // bit 0: development image
  std::uint32_t max_uv_window_ms = 1800000;  // 30 minutes
  std::uint32_t max_up_window_ms = 1800000;
  std::uint32_t button_timeout_ms = 30000;
};

struct DeviceConfig {
  std::optional<std::string> serial;  // USB serial (UTF-8); absent for a device without one
  std::string name;                   // how control commands name it: the serial, or name=
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t release = kDefaultRelease;
  TolkProfile tolk;
  UsbTiming usb_timing = UsbTiming::None;  // how its reports are paced
  CommandTimes command_times;              // device time per command
};

}  // namespace hexra::sim
