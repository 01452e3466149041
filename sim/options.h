// Command line of `hexra-sim serve`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device_config.h"

namespace hexra::sim {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxSerialChars = 12;
// Even with --allow-long-serials (tests of serials the host must refuse).
inline constexpr std::size_t kMaxLongSerialChars = 64;
// Longest wait for the button (--button-timeout-ms, button=).
inline constexpr std::uint32_t kMaxButtonTimeoutMs = 600000;

struct ServeOptions {
  std::string dir;
  std::vector<DeviceConfig> devices;  // in command-line order
  // --tcp-port: devices also reachable over TCP on 127.0.0.1 (0: any free port).
  std::optional<std::uint16_t> tcp_port;
};

// args follow "serve". Devices without explicit ids get the default pair.
// --button-timeout-ms applies to every device and wins over button= items;
// --usb-timing and --device-time apply to every device.
// Throws UsageError.
ServeOptions parse_serve_options(std::span<const std::string_view> args, std::uint16_t default_vid,
                                 std::uint16_t default_pid);

}  // namespace hexra::sim
