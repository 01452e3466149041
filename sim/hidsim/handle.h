// What an open hid_device is in the simulated library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hidapi/hidapi.h>

#include "link.h"
#include "tally.h"

namespace hexra::hidsim {

// Reports taken off the connection together and not yet read: one receive takes
// every report already queued, as a device's reply comes in a burst.
struct Inbox {
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kSlotSize = 1024;  // a longer report is cut here
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kSlots * kSlotSize);
  std::array<std::size_t, kSlots> sizes{};
  std::size_t head = 0;
  std::size_t count = 0;
  bool closed = false;  // the device went away after the reports held here
};
}  // namespace hexra::hidsim

struct hid_device_ {
  std::unique_ptr<hexra::hidsim::Link> link;  // this handle's own connection to the device
  bool nonblocking = false;
  hexra::hidsim::Inbox inbox;
  hid_device_info *info = nullptr;  // owned; returned by hid_get_device_info
  std::wstring error;               // last error of this handle
  bool has_error = false;
  hexra::hidsim::Tally tally;  // traffic counts for HEXRA_SIM_TALLY
};

namespace hexra::hidsim {

inline void set_error(hid_device *dev, std::wstring text) {
  dev->error = std::move(text);
  dev->has_error = true;
}

inline void clear_error(hid_device *dev) { dev->has_error = false; }

}  // namespace hexra::hidsim
