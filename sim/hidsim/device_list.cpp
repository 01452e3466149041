/*
 * Finds the published devices by scanning a directory for recognised file names, then loads each
 * one through its socket path. Listing and opening by path share device_at, so both apply the same
 * checks. A device that fails one of them is skipped and does not fail the whole list.
 */
#include "device_list.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <dirent.h>

#include "common/bytes.h"
#include "common/file_io.h"
#include "link.h"

namespace hexra::hidsim {

namespace {

std::vector<std::size_t> published_indices(const std::string &dir) {
  std::vector<std::size_t> indices;
  DIR *stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return indices;
  }
  while (const dirent *entry = ::readdir(stream)) {
    if (auto index = sim::device_index_of_file_name(entry->d_name)) {
      indices.push_back(*index);
    }
  }
  ::closedir(stream);
  // readdir gives no useful order. Sorting the numbers rather than the names puts 2 before 10.
  std::sort(indices.begin(), indices.end());
  return indices;
}

}  // namespace

std::vector<DeviceEntry> list_devices() {
  std::vector<DeviceEntry> devices;
  const char *dir = std::getenv("HEXRA_SIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    return devices;
  }
  for (std::size_t index : published_indices(dir)) {
    if (auto device = device_at(std::string(dir) + "/" + sim::device_socket_name(index))) {
      devices.push_back(std::move(*device));
    }
  }
  return devices;
}

std::optional<DeviceEntry> device_at(const std::string &path) {
  constexpr std::string_view kSocket = sim::kDeviceSocketSuffix;
  // The suffix test must come first: it guarantees that the length subtraction below cannot wrap
  // around.
  if (!path.ends_with(kSocket) || !device_present(path)) {
    return std::nullopt;
  }
  std::string info_path =
      path.substr(0, path.size() - kSocket.size()) + std::string(sim::kDeviceFileSuffix);
  auto text = sim::read_file(info_path);
  if (!text) {
    return std::nullopt;
  }
  auto file = sim::parse_device_file(sim::bytes_of(*text));
  if (!file) {
    return std::nullopt;
  }
  return DeviceEntry{path, std::move(*file)};
}

}  // namespace hexra::hidsim
