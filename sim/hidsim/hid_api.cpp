// The hidapi 0.13 functions of the simulated libhidapi-hidraw.so.0. Nothing
// thrown crosses this boundary.
#include <hidapi/hidapi.h>

#include <cwchar>
#include <exception>
#include <string>

#include "common/numbers.h"
#include "device_info.h"
#include "device_io.h"
#include "device_list.h"
#include "errors.h"
#include "handle.h"
#include "tally.h"
#include "trace.h"
#include "wide.h"

namespace {

using namespace hexra::hidsim;
using hexra::sim::hex4;

// Runs body and turns anything it throws into fallback. Building the error text can itself throw,
// for instance when memory is short, hence the inner try: an exception leaving this noexcept
// function would terminate the host program.
template <typename Result, typename Body>
Result guarded(Result fallback, Body &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &error) {
    try {
      set_global_error(L"hidsim: " + wide_from_utf8(error.what()).value_or(L"internal error"));
    } catch (...) {
    }
  } catch (...) {
  }
  return fallback;
}

std::string id_pair(unsigned short vendor_id, unsigned short product_id) {
  return hex4(vendor_id) + ":" + hex4(product_id);
}

// A null serial accepts any device. Otherwise a device without a serial, or with one that does not
// convert, never matches.
bool serial_matches(const DeviceEntry &device, const wchar_t *serial) {
  if (serial == nullptr) {
    return true;
  }
  if (!device.file.serial) {
    return false;
  }
  auto wide = wide_from_utf8(*device.file.serial);
  return wide && *wide == serial;
}

// With no handle to hold the text, the error goes to the global slot. The -1 lets callers use this
// directly as their result.
int no_device() {
  set_global_error(L"no device handle");
  return -1;
}

int unsupported(hid_device *dev, const wchar_t *what) {
  if (dev == nullptr) {
    return no_device();
  }
  set_error(dev, std::wstring(what) + L" is not supported by the simulated device");
  return -1;
}

int copy_info_string(hid_device *dev, const wchar_t *source, wchar_t *string, size_t maxlen) {
  if (dev == nullptr) {
    return no_device();
  }
  if (string == nullptr || maxlen == 0) {
    set_error(dev, L"no destination for the string");
    return -1;
  }
  // Among the strings passed in, the serial is the one new_device_info may leave null, hence the
  // wording.
  if (source == nullptr) {
    set_error(dev, L"the device reports no serial number");
    return -1;
  }
  // wcsncpy writes no terminator when the source fills the buffer, so the last element is
  // overwritten: maxlen 4 turns "Hexra" into "Hex".
  std::wcsncpy(string, source, maxlen);
  string[maxlen - 1] = L'\0';
  clear_error(dev);
  return 0;
}

}  // namespace

extern "C" {

int hid_init(void) {
  return guarded(-1, [] {
    trace("init");
    clear_global_error();
    return 0;
  });
}

int hid_exit(void) {
  return guarded(-1, [] {
    trace("exit");
    return 0;
  });
}

struct hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
  return guarded<hid_device_info *>(nullptr, [&] {
    hid_device_info *head = nullptr;
    // Points at the null link where the next record belongs, so records are appended in
    // list_devices order without walking the list.
    hid_device_info **tail = &head;
    unsigned count = 0;
    try {
      for (const DeviceEntry &device : list_devices()) {
        // Zero is a wildcard for either id, so 0 and 0 list every device.
        if ((vendor_id == 0 || device.file.vendor_id == vendor_id) &&
            (product_id == 0 || device.file.product_id == product_id)) {
          *tail = new_device_info(device);
          tail = &(*tail)->next;
          ++count;
        }
      }
    } catch (...) {
      // The records chained so far would otherwise be lost. The list is null-terminated at this
      // point, because a record is linked only once it is fully built.
      hid_free_enumeration(head);
      throw;
    }
    trace("enumerate " + id_pair(vendor_id, product_id) + " n=" + std::to_string(count));
    // An empty result is reported as an error as well as a null list, so a caller can ask
    // hid_error why nothing came back.
    if (head == nullptr) {
      set_global_error(L"No HID devices with requested VID/PID found in the system.");
    } else {
      clear_global_error();
    }
    return head;
  });
}

void hid_free_enumeration(struct hid_device_info *devs) {
  while (devs != nullptr) {
    // Read before the record is freed, as the link lives inside it.
    hid_device_info *next = devs->next;
    free_device_info(devs);
    devs = next;
  }
}

hid_device *hid_open(unsigned short vendor_id, unsigned short product_id,
                     const wchar_t *serial_number) {
  return guarded<hid_device *>(nullptr, [&] {
    hid_device *dev = nullptr;
    for (const DeviceEntry &device : list_devices()) {
      // Unlike in hid_enumerate, zero is no wildcard here: both ids must be equal.
      if (device.file.vendor_id == vendor_id && device.file.product_id == product_id &&
          serial_matches(device, serial_number)) {
        dev = open_device(device);
        // Only the first match is tried; a failed connection does not move on to another device.
        break;
      }
    }
    if (dev == nullptr) {
      set_global_error(L"Device with requested VID/PID/(SerialNumber) not found");
    }
    trace("open " + id_pair(vendor_id, product_id) + " " +
          (serial_number ? utf8_from_wide(serial_number) : std::string("-")) +
          (dev ? " ok" : " fail"));
    return dev;
  });
}

hid_device *hid_open_path(const char *path) {
  // The return type is spelled out because the lambda returns nullptr on one path and a handle on
  // the other, which deduction rejects.
  return guarded<hid_device *>(nullptr, [&]() -> hid_device * {
    auto device = path ? device_at(path) : std::nullopt;
    if (!device) {
      set_global_error(L"no simulated device at this path");
      return nullptr;
    }
    return open_device(*device);
  });
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length) {
  return guarded(-1, [&] { return dev ? write_report(dev, data, length) : no_device(); });
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds) {
  return guarded(-1,
                 [&] { return dev ? read_report(dev, data, length, milliseconds) : no_device(); });
}

int hid_read(hid_device *dev, unsigned char *data, size_t length) {
  return guarded(-1, [&] {
    // Nonblocking mode is just a timeout of 0, blocking mode one of -1; both then go through the
    // same path as hid_read_timeout.
    return dev ? read_report(dev, data, length, dev->nonblocking ? 0 : -1) : no_device();
  });
}

int hid_set_nonblocking(hid_device *dev, int nonblock) {
  if (dev == nullptr) {
    return guarded(-1, no_device);
  }
  // Affects later hid_read calls only, since hid_read_timeout gets its wait from the caller.
  dev->nonblocking = nonblock != 0;
  return 0;
}

int hid_send_feature_report(hid_device *dev, const unsigned char *, size_t) {
  return guarded(-1, [&] { return unsupported(dev, L"hid_send_feature_report"); });
}

int hid_get_feature_report(hid_device *dev, unsigned char *, size_t) {
  return guarded(-1, [&] { return unsupported(dev, L"hid_get_feature_report"); });
}

int hid_get_input_report(hid_device *dev, unsigned char *, size_t) {
  return guarded(-1, [&] { return unsupported(dev, L"hid_get_input_report"); });
}

void hid_close(hid_device *dev) {
  if (dev == nullptr) {
    return;
  }
  // The tally is flushed while the handle still exists. Closing stays outside the guard, so the
  // handle is released even if tracing or flushing throws.
  guarded(0, [&] {
    trace("close");
    tally_flush(dev);
    return 0;
  });
  close_device(dev);
}

int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen) {
  return guarded(-1, [&] {
    // The argument is evaluated before copy_info_string can check the handle, so dev has to be
    // tested here too.
    return copy_info_string(dev, dev ? dev->info->manufacturer_string : nullptr, string, maxlen);
  });
}

int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen) {
  return guarded(-1, [&] {
    return copy_info_string(dev, dev ? dev->info->product_string : nullptr, string, maxlen);
  });
}

int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen) {
  return guarded(-1, [&] {
    return copy_info_string(dev, dev ? dev->info->serial_number : nullptr, string, maxlen);
  });
}

struct hid_device_info *hid_get_device_info(hid_device *dev) {
  if (dev == nullptr) {
    guarded(0, no_device);
    return nullptr;
  }
  // The record still belongs to the handle: the caller must not free it, and it is gone after
  // hid_close.
  return dev->info;
}

int hid_get_indexed_string(hid_device *dev, int, wchar_t *, size_t) {
  return guarded(-1, [&] { return unsupported(dev, L"hid_get_indexed_string"); });
}

const wchar_t *hid_error(hid_device *dev) {
  if (dev != nullptr) {
    // clear_error drops only the flag, so the flag decides and not the text. The pointer refers to
    // the handle's own string and lasts until that is replaced or the handle is closed.
    return dev->has_error ? dev->error.c_str() : L"Success";
  }
  return global_error();
}

const struct hid_api_version *hid_version(void) {
  // Static, so the returned pointer stays valid after the call.
  static const hid_api_version version{0, 13, 1};
  return &version;
}

const char *hid_version_str(void) { return "0.13.1-hidsim"; }

}  // extern "C"
