// The devices a simulator publishes in $HEXRA_SIM_DIR (see
// sim/common/device_file.h), read without talking to the simulator.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/device_file.h"

namespace hexra::hidsim {

struct DeviceEntry {
  std::string path;  // the device's socket
  sim::DeviceFile file;
};

// Plugged devices in the simulator's order; empty when HEXRA_SIM_DIR is unset
// or empty.
std::vector<DeviceEntry> list_devices();

// The device behind a socket path (its info file sits next to it).
std::optional<DeviceEntry> device_at(const std::string &path);

}  // namespace hexra::hidsim
