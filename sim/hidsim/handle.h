// What an open hid_device is in the simulated library.
#pragma once

#include <string>

#include <hidapi/hidapi.h>

#include "common/fd.h"
#include "tally.h"

struct hid_device_ {
  hexra::sim::Fd socket;              // one SOCK_SEQPACKET connection to the device
  bool nonblocking = false;
  hid_device_info *info = nullptr;    // owned; returned by hid_get_device_info
  std::wstring error;                 // last error of this handle
  bool has_error = false;
  hexra::hidsim::Tally tally;          // traffic counts for HEXRA_SIM_TALLY
};

namespace hexra::hidsim {

inline void set_error(hid_device *dev, std::wstring text) {
  dev->error = std::move(text);
  dev->has_error = true;
}

inline void clear_error(hid_device *dev) { dev->has_error = false; }

}  // namespace hexra::hidsim
