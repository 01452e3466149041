#include "device_list.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "common/bytes.h"
#include "common/file_io.h"

namespace hexra::hidsim {

namespace {

bool isSocket(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::vector<std::size_t> publishedIndices(const std::string &dir) {
  std::vector<std::size_t> indices;
  DIR *stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return indices;
  }
  while (const dirent *entry = ::readdir(stream)) {
    if (auto index = sim::deviceIndexOfFileName(entry->d_name)) {
      indices.push_back(*index);
    }
  }
  ::closedir(stream);
  std::sort(indices.begin(), indices.end());
  return indices;
}

}  // namespace

std::vector<DeviceEntry> listDevices() {
  std::vector<DeviceEntry> devices;
  const char *dir = std::getenv("HEXRA_SIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    return devices;
  }
  for (std::size_t index : publishedIndices(dir)) {
    if (auto device = deviceAt(std::string(dir) + "/" + sim::deviceSocketName(index))) {
      devices.push_back(std::move(*device));
    }
  }
  return devices;
}

std::optional<DeviceEntry> deviceAt(const std::string &path) {
  constexpr std::string_view kSocket = sim::kDeviceSocketSuffix;
  if (!path.ends_with(kSocket) || !isSocket(path)) {
    return std::nullopt;
  }
  std::string infoPath = path.substr(0, path.size() - kSocket.size()) +
                         std::string(sim::kDeviceFileSuffix);
  auto text = sim::readFile(infoPath);
  if (!text) {
    return std::nullopt;
  }
  auto file = sim::parseDeviceFile(sim::bytesOf(*text));
  if (!file) {
    return std::nullopt;
  }
  return DeviceEntry{path, std::move(*file)};
}

}  // namespace hexra::hidsim
