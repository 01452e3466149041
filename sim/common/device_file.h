// How a simulated device is published in the simulator's directory, so that
// the simulated hidapi library can list it without talking to it:
//   DIR/dev<N>.info   ids and serial (written before the socket exists)
//   DIR/dev<N>.sock   SOCK_SEQPACKET socket carrying 64-byte reports
// N is the device's position on the simulator's command line (0-based).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hexra::sim {

struct DeviceFile {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t release = 0;
  std::optional<std::string> serial;  // UTF-8; absent for a device without serial
};

std::string format_device_file(const DeviceFile &file);
std::optional<DeviceFile> parse_device_file(std::span<const std::uint8_t> text);

inline constexpr std::string_view kDeviceSocketSuffix = ".sock";
inline constexpr std::string_view kDeviceFileSuffix = ".info";
inline constexpr std::string_view kControlSocketName = "control.sock";
inline constexpr std::string_view kStateDirName = "state";

std::string device_socket_name(std::size_t index);
std::string device_file_name(std::size_t index);
// "dev12.info" -> 12; anything else -> nothing.
std::optional<std::size_t> device_index_of_file_name(std::string_view name);

}  // namespace hexra::sim
