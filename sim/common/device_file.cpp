/*
 * Converts a device's ids and serial to and from key=value text, and builds and recognises the
 * numbered file names used for devices. Formatting and parsing share the keys "vid", "pid",
 * "release" and "serial", so a key must be changed on both sides together. The three ids are
 * required when parsing; the serial is optional and unknown keys are ignored.
 */
#include "device_file.h"

#include <vector>

#include "key_values.h"
#include "numbers.h"

namespace hexra::sim {

namespace {

constexpr std::string_view kPrefix = "dev";

// A missing key and a malformed or too large number give the same empty result. The limit 0xFFFF
// makes the cast lossless.
std::optional<std::uint16_t> id_field(std::span<const KeyValue> entries, std::string_view key) {
  const std::string *value = find_value(entries, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  auto number = parse_unsigned(*value, 0xFFFF);
  if (!number) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

std::string format_device_file(const DeviceFile &file) {
  std::vector<KeyValue> entries{
      {"vid", "0x" + hex4(file.vendor_id)},
      {"pid", "0x" + hex4(file.product_id)},
      {"release", "0x" + hex4(file.release)},
  };
  // An absent serial is expressed by leaving the line out; an empty one is written as "serial="
  // and reads back as an empty string, not as absent.
  if (file.serial) {
    entries.push_back({"serial", *file.serial});
  }
  return format_key_values(entries);
}

std::optional<DeviceFile> parse_device_file(std::span<const std::uint8_t> text) {
  auto entries = parse_key_values(text);
  if (!entries) {
    return std::nullopt;
  }
  auto vid = id_field(*entries, "vid");
  auto pid = id_field(*entries, "pid");
  auto release = id_field(*entries, "release");
  if (!vid || !pid || !release) {
    return std::nullopt;
  }
  DeviceFile file{*vid, *pid, *release, std::nullopt};
  if (const std::string *serial = find_value(*entries, "serial")) {
    file.serial = *serial;
  }
  return file;
}

std::string device_socket_name(std::size_t index) {
  return std::string(kPrefix) + std::to_string(index) + std::string(kDeviceSocketSuffix);
}

std::string device_file_name(std::size_t index) {
  return std::string(kPrefix) + std::to_string(index) + std::string(kDeviceFileSuffix);
}

std::optional<std::size_t> device_index_of_file_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kDeviceFileSuffix)) {
    return std::nullopt;
  }
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kDeviceFileSuffix.size());
  // The digit check also refuses "0x1F", which parse_unsigned would take as hexadecimal, and
  // "dev.info", which leaves nothing between prefix and suffix. Six digits match the limit 999999
  // below.
  if (name.empty() || name.size() > 6 || name.find_first_not_of("0123456789") != name.npos) {
    return std::nullopt;
  }
  auto index = parse_unsigned(name, 999999);
  if (!index) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*index);
}

}  // namespace hexra::sim
