// Opening a simulated device and moving reports over its socket, with
// hidapi's semantics for hid_write and hid_read_timeout.
#pragma once

#include <cstddef>

#include <hidapi/hidapi.h>

#include "device_list.h"

namespace hexra::hidsim {

// A new handle with its own connection; NULL (and the global error) on failure.
hid_device *open_device(const DeviceEntry &device);
void close_device(hid_device *dev);

// Report id 0 is not sent; any other id goes out as the first data byte.
// Returns length, or -1.
int write_report(hid_device *dev, const unsigned char *data, std::size_t length);

// One queued report, cut to length bytes (the rest of it is dropped); 0 on
// timeout (milliseconds -1 waits without limit), -1 once the device is gone.
// HEXRA_SIM_READ_TIMEOUT_MS, when set, caps every wait.
int read_report(hid_device *dev, unsigned char *data, std::size_t length, int milliseconds);

}  // namespace hexra::hidsim
