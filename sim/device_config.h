// What the command line says about one simulated device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hexra::sim {

inline constexpr std::uint16_t kDefaultRelease = 0x0100;

struct DeviceConfig {
  std::optional<std::string> serial;  // USB serial (UTF-8); absent for a device without one
  std::string name;                   // how control commands name it: the serial, or name=
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t release = kDefaultRelease;
};

}  // namespace hexra::sim
