// "device.conf" in a device's state directory: what the device is and how
// often the simulator has started it on this state.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "device_config.h"

namespace hexra::sim {

class StateStore;

inline constexpr const char *kDeviceRecordName = "device.conf";

std::string format_device_record(const DeviceConfig &device, std::uint64_t starts);
// The start count of a record; 0 for a missing or unreadable one.
std::uint64_t recorded_starts(std::span<const std::uint8_t> record);

// Rewrites the record with the start count raised by one.
void record_start(StateStore &store, const DeviceConfig &device);

}  // namespace hexra::sim
