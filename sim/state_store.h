// A device's persistent state: files under DIR/state/<key>/, where the key is
// derived from the serial (or the name of a device without serial), so a
// restart on the same DIR finds the same files. Every write is atomic.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device_config.h"

namespace hexra::sim {

// "serial-<serial>" or "name-<name>"; bytes outside [A-Za-z0-9._-] become %XX.
std::string state_key(const DeviceConfig &device);

class StateStore {
 public:
  // Creates the directory (and its parents) when missing.
  explicit StateStore(std::string dir);

  const std::string &dir() const { return dir_; }
  std::optional<std::string> read(std::string_view name) const;
  // Temporary file, fsync, rename.
  void write(std::string_view name, std::string_view content);

 private:
  std::string path(std::string_view name) const;

  std::string dir_;
};

}  // namespace hexra::sim
