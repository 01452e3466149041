/*
 * Connects handles to devices and moves reports both ways, turning link results into hidapi return
 * values and error texts. A write goes straight to the link. A read is served from the handle's
 * inbox first; when that is empty, the link refills it and the first new report is handed out.
 * Each read or write outcome sets or clears the handle's error, while opening reports through the
 * global one because no handle exists yet.
 */
#include "device_io.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

#include "common/numbers.h"
#include "device_info.h"
#include "errors.h"
#include "handle.h"
#include "link.h"
#include "os.h"

namespace hexra::hidsim {

namespace {

// Looked up again on each call, so a change in the environment takes effect at the next wait. Text
// that does not parse as a number up to INT_MAX counts as no cap.
std::optional<int> read_timeout_cap() {
  const char *text = std::getenv("HEXRA_SIM_READ_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  auto value = sim::parse_unsigned(text, INT_MAX);
  return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

}  // namespace

hid_device *open_device(const DeviceEntry &device) {
  std::wstring error;
  std::unique_ptr<Link> link = open_link(device.path, error);
  if (!link) {
    set_global_error(error);
    return nullptr;
  }
  auto *dev = new hid_device;
  dev->link = std::move(link);
  dev->info = new_device_info(device);
  dev->tally.open_ns = monotonic_ns();
  clear_global_error();
  return dev;
}

void close_device(hid_device *dev) {
  // The record is a raw pointer that the handle's destructor would not release; the connection
  // goes with the handle itself.
  free_device_info(dev->info);
  delete dev;
}

int write_report(hid_device *dev, const unsigned char *data, std::size_t length) {
  // The INT_MAX bound keeps the returned length representable as an int.
  if (data == nullptr || length == 0 || length > INT_MAX) {
    set_error(dev, L"hid_write: no data");
    return -1;
  }
  const unsigned char *start = data;
  std::size_t size = length;
  // The id byte is left out of the message but still counted in the result: 65 bytes starting with
  // 0 send 64 and return 65.
  if (data[0] == 0) {
    ++start;
    --size;
  }
  std::wstring error;
  if (!dev->link->send(std::span(start, size), error)) {
    set_error(dev, L"hid_write: " + error);
    return -1;
  }
  clear_error(dev);
  tally_write(dev->tally, start, size);
  return static_cast<int>(length);
}

namespace {

// The inbox's next report, cut to `length` (the rest of it is dropped); 0
// when it is empty, -1 with the error set once the device is gone.
int take_from_inbox(hid_device *dev, unsigned char *data, std::size_t length) {
  Inbox &box = dev->inbox;
  if (box.count == 0) {
    if (!box.closed) {
      return 0;
    }
    set_error(dev, L"hid_read: device disconnected");
    return -1;
  }
  const std::size_t size = std::min(box.sizes[box.head], length);
  std::copy_n(box.bytes.data() + box.head * Inbox::kSlotSize, size, data);
  // Slots are used once from front to back; fill resets head to 0, so it may run only after count
  // has reached 0.
  ++box.head;
  --box.count;
  clear_error(dev);
  tally_read(dev->tally, data, size);
  return static_cast<int>(size);
}

// One report into the empty inbox's place, waiting up to `milliseconds` (> 0),
// without limit (< 0) or not at all (0).
int receive_report(hid_device *dev, unsigned char *data, std::size_t length, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  for (;;) {
    int wait = milliseconds;
    if (milliseconds > 0) {
      // Rounding up keeps a remainder such as 0.4 ms from becoming 0 and ending the wait early. It
      // also lets the first pass of a 100 ms read ask for 100 rather than 99.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        clear_error(dev);
        return 0;
      }
      wait = static_cast<int>(left);
    }
    std::wstring error;
    switch (dev->link->fill(dev->inbox, wait, error)) {
      // Some can also mean an empty inbox that is now closed, which take_from_inbox turns into -1.
      case Fill::Some: return take_from_inbox(dev, data, length);
      case Fill::None:
        if (wait != 0 && milliseconds > 0) {
          continue;  // woken early (a signal): wait out the rest
        }
        clear_error(dev);
        return 0;
      case Fill::Failed: set_error(dev, L"hid_read: " + error); return -1;
    }
  }
}

}  // namespace

int read_report(hid_device *dev, unsigned char *data, std::size_t length, int milliseconds) {
  if (data == nullptr) {
    set_error(dev, L"hid_read: no buffer");
    return -1;
  }
  if (length > 0 && (dev->inbox.count > 0 || dev->inbox.closed)) {
    return take_from_inbox(dev, data, length);  // no wait, so no cap to look up
  }
  if (auto cap = read_timeout_cap()) {
    // An unlimited wait becomes the cap and a longer one is shortened: with a cap of 500, both -1
    // and 1000 give 500, while 0 stays 0.
    milliseconds = milliseconds < 0 ? *cap : std::min(milliseconds, *cap);
  }
  if (length > 0) {
    return receive_report(dev, data, length, milliseconds);
  }
  // Nothing to read into: only whether a report is there.
  if (dev->inbox.count > 0) {
    clear_error(dev);
    return 0;
  }
  std::wstring error;
  auto readable = dev->link->wait_readable(milliseconds, error);
  if (!readable) {
    set_error(dev, L"hid_read: " + error);
    return -1;
  }
  clear_error(dev);
  return 0;
}

}  // namespace hexra::hidsim
