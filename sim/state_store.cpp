#include "state_store.h"

#include <cstdio>
#include <filesystem>

#include "common/file_io.h"

namespace hexra::sim {

namespace {

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string state_key(const DeviceConfig &device) {
  std::string key = device.serial ? "serial-" : "name-";
  for (char ch : device.name) {
    auto c = static_cast<unsigned char>(ch);
    if (kept_as_is(c)) {
      key.push_back(ch);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(c));
      key += escaped;
    }
  }
  return key;
}

StateStore::StateStore(std::string dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

std::string StateStore::path(std::string_view name) const { return dir_ + "/" + std::string(name); }

std::optional<std::string> StateStore::read(std::string_view name) const {
  return read_file(path(name));
}

void StateStore::write(std::string_view name, std::string_view content) {
  write_file_atomic(path(name), content);
}

}  // namespace hexra::sim
