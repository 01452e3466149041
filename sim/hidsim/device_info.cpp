/*
 * Builds one heap-allocated hidapi record from a published device and releases it again. Each
 * string is a separate array owned by the record, so a string field added to the builder also
 * needs its delete[] in the release function.
 */
#include "device_info.h"

#include <algorithm>
#include <string_view>

#include "wide.h"

namespace hexra::hidsim {

namespace {

template <typename Char>
Char *copy_string(std::basic_string_view<Char> text) {
  auto *copy = new Char[text.size() + 1];
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = Char{};
  return copy;
}

}  // namespace

hid_device_info *new_device_info(const DeviceEntry &device) {
  auto *info = new hid_device_info{};
  info->path = copy_string(std::string_view(device.path));
  info->vendor_id = device.file.vendor_id;
  info->product_id = device.file.product_id;
  // A missing serial, or one that does not convert to wide text, leaves the null pointer from the
  // value-initialisation above.
  if (device.file.serial) {
    if (auto serial = wide_from_utf8(*device.file.serial)) {
      info->serial_number = copy_string(std::wstring_view(*serial));
    }
  }
  info->release_number = device.file.release;
  info->manufacturer_string = copy_string(std::wstring_view(kManufacturer));
  info->product_string = copy_string(std::wstring_view(kProduct));
  info->usage_page = kUsagePage;
  info->usage = kUsage;
  info->interface_number = 0;
  info->next = nullptr;
  info->bus_type = HID_API_BUS_USB;
  return info;
}

// Does not follow next: a caller with a list must save that pointer first.
void free_device_info(hid_device_info *info) {
  if (info == nullptr) {
    return;
  }
  delete[] info->path;
  delete[] info->serial_number;
  delete[] info->manufacturer_string;
  delete[] info->product_string;
  delete info;
}

}  // namespace hexra::hidsim
