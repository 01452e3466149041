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
#include "trace.h"
#include "wide.h"

namespace {

using namespace hexra::hidsim;
using hexra::sim::hex4;

template <typename Result, typename Body>
Result guarded(Result fallback, Body &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &error) {
    try {
      setGlobalError(L"hidsim: " + wideFromUtf8(error.what()).value_or(L"internal error"));
    } catch (...) {
    }
  } catch (...) {
  }
  return fallback;
}

std::string idPair(unsigned short vendorId, unsigned short productId) {
  return hex4(vendorId) + ":" + hex4(productId);
}

bool serialMatches(const DeviceEntry &device, const wchar_t *serial) {
  if (serial == nullptr) {
    return true;
  }
  if (!device.file.serial) {
    return false;
  }
  auto wide = wideFromUtf8(*device.file.serial);
  return wide && *wide == serial;
}

int noDevice() {
  setGlobalError(L"no device handle");
  return -1;
}

int unsupported(hid_device *dev, const wchar_t *what) {
  if (dev == nullptr) {
    return noDevice();
  }
  setError(dev, std::wstring(what) + L" is not supported by the simulated device");
  return -1;
}

int copyInfoString(hid_device *dev, const wchar_t *source, wchar_t *string, size_t maxlen) {
  if (dev == nullptr) {
    return noDevice();
  }
  if (string == nullptr || maxlen == 0) {
    setError(dev, L"no destination for the string");
    return -1;
  }
  if (source == nullptr) {
    setError(dev, L"the device reports no serial number");
    return -1;
  }
  std::wcsncpy(string, source, maxlen);
  string[maxlen - 1] = L'\0';
  clearError(dev);
  return 0;
}

}  // namespace

extern "C" {

int hid_init(void) {
  return guarded(-1, [] {
    trace("init");
    clearGlobalError();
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
    hid_device_info **tail = &head;
    unsigned count = 0;
    try {
      for (const DeviceEntry &device : listDevices()) {
        if ((vendor_id == 0 || device.file.vendorId == vendor_id) &&
            (product_id == 0 || device.file.productId == product_id)) {
          *tail = newDeviceInfo(device);
          tail = &(*tail)->next;
          ++count;
        }
      }
    } catch (...) {
      hid_free_enumeration(head);
      throw;
    }
    trace("enumerate " + idPair(vendor_id, product_id) + " n=" + std::to_string(count));
    if (head == nullptr) {
      setGlobalError(L"No HID devices with requested VID/PID found in the system.");
    } else {
      clearGlobalError();
    }
    return head;
  });
}

void hid_free_enumeration(struct hid_device_info *devs) {
  while (devs != nullptr) {
    hid_device_info *next = devs->next;
    freeDeviceInfo(devs);
    devs = next;
  }
}

hid_device *hid_open(unsigned short vendor_id, unsigned short product_id,
                     const wchar_t *serial_number) {
  return guarded<hid_device *>(nullptr, [&] {
    hid_device *dev = nullptr;
    for (const DeviceEntry &device : listDevices()) {
      if (device.file.vendorId == vendor_id && device.file.productId == product_id &&
          serialMatches(device, serial_number)) {
        dev = openDevice(device);
        break;
      }
    }
    if (dev == nullptr) {
      setGlobalError(L"Device with requested VID/PID/(SerialNumber) not found");
    }
    trace("open " + idPair(vendor_id, product_id) + " " +
          (serial_number ? utf8FromWide(serial_number) : std::string("-")) +
          (dev ? " ok" : " fail"));
    return dev;
  });
}

hid_device *hid_open_path(const char *path) {
  return guarded<hid_device *>(nullptr, [&]() -> hid_device * {
    auto device = path ? deviceAt(path) : std::nullopt;
    if (!device) {
      setGlobalError(L"no simulated device at this path");
      return nullptr;
    }
    return openDevice(*device);
  });
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length) {
  return guarded(-1, [&] { return dev ? writeReport(dev, data, length) : noDevice(); });
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds) {
  return guarded(-1, [&] {
    return dev ? readReport(dev, data, length, milliseconds) : noDevice();
  });
}

int hid_read(hid_device *dev, unsigned char *data, size_t length) {
  return guarded(-1, [&] {
    return dev ? readReport(dev, data, length, dev->nonblocking ? 0 : -1) : noDevice();
  });
}

int hid_set_nonblocking(hid_device *dev, int nonblock) {
  if (dev == nullptr) {
    return guarded(-1, noDevice);
  }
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
  guarded(0, [&] {
    trace("close");
    return 0;
  });
  closeDevice(dev);
}

int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen) {
  return guarded(-1, [&] {
    return copyInfoString(dev, dev ? dev->info->manufacturer_string : nullptr, string, maxlen);
  });
}

int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen) {
  return guarded(-1, [&] {
    return copyInfoString(dev, dev ? dev->info->product_string : nullptr, string, maxlen);
  });
}

int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen) {
  return guarded(-1, [&] {
    return copyInfoString(dev, dev ? dev->info->serial_number : nullptr, string, maxlen);
  });
}

struct hid_device_info *hid_get_device_info(hid_device *dev) {
  if (dev == nullptr) {
    guarded(0, noDevice);
    return nullptr;
  }
  return dev->info;
}

int hid_get_indexed_string(hid_device *dev, int, wchar_t *, size_t) {
  return guarded(-1, [&] { return unsupported(dev, L"hid_get_indexed_string"); });
}

const wchar_t *hid_error(hid_device *dev) {
  if (dev != nullptr) {
    return dev->hasError ? dev->error.c_str() : L"Success";
  }
  return globalError();
}

const struct hid_api_version *hid_version(void) {
  static const hid_api_version version{0, 13, 1};
  return &version;
}

const char *hid_version_str(void) { return "0.13.1-hidsim"; }

}  // extern "C"
