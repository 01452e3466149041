// hid_device_info records of simulated devices.
#pragma once

#include <hidapi/hidapi.h>

#include "device_list.h"

namespace hexra::hidsim {

inline constexpr const wchar_t *kManufacturer = L"Hexra";
inline constexpr const wchar_t *kProduct = L"Hexra HSM (simulated)";
inline constexpr unsigned short kUsagePage = 0xFF00;
inline constexpr unsigned short kUsage = 0x0001;

// A single record (next = NULL); free with free_device_info.
hid_device_info *new_device_info(const DeviceEntry &device);
void free_device_info(hid_device_info *info);

}  // namespace hexra::hidsim
