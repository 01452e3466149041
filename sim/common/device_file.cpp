#include "device_file.h"

#include <vector>

#include "key_values.h"
#include "numbers.h"

namespace hexra::sim {

namespace {

constexpr std::string_view kPrefix = "dev";

std::optional<std::uint16_t> idField(std::span<const KeyValue> entries, std::string_view key) {
  const std::string *value = findValue(entries, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  auto number = parseUnsigned(*value, 0xFFFF);
  if (!number) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

std::string formatDeviceFile(const DeviceFile &file) {
  std::vector<KeyValue> entries{
      {"vid", "0x" + hex4(file.vendorId)},
      {"pid", "0x" + hex4(file.productId)},
      {"release", "0x" + hex4(file.release)},
  };
  if (file.serial) {
    entries.push_back({"serial", *file.serial});
  }
  return formatKeyValues(entries);
}

std::optional<DeviceFile> parseDeviceFile(std::span<const std::uint8_t> text) {
  auto entries = parseKeyValues(text);
  if (!entries) {
    return std::nullopt;
  }
  auto vid = idField(*entries, "vid");
  auto pid = idField(*entries, "pid");
  auto release = idField(*entries, "release");
  if (!vid || !pid || !release) {
    return std::nullopt;
  }
  DeviceFile file{*vid, *pid, *release, std::nullopt};
  if (const std::string *serial = findValue(*entries, "serial")) {
    file.serial = *serial;
  }
  return file;
}

std::string deviceSocketName(std::size_t index) {
  return std::string(kPrefix) + std::to_string(index) + std::string(kDeviceSocketSuffix);
}

std::string deviceFileName(std::size_t index) {
  return std::string(kPrefix) + std::to_string(index) + std::string(kDeviceFileSuffix);
}

std::optional<std::size_t> deviceIndexOfFileName(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kDeviceFileSuffix)) {
    return std::nullopt;
  }
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kDeviceFileSuffix.size());
  if (name.empty() || name.size() > 6 || name.find_first_not_of("0123456789") != name.npos) {
    return std::nullopt;
  }
  auto index = parseUnsigned(name, 999999);
  if (!index) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(*index);
}

}  // namespace hexra::sim
