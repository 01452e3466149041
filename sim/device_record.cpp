#include "device_record.h"

#include <vector>

#include "common/bytes.h"
#include "common/key_values.h"
#include "common/numbers.h"
#include "state_store.h"

namespace hexra::sim {

std::string format_device_record(const DeviceConfig &device, std::uint64_t starts) {
  std::vector<KeyValue> entries;
  if (device.serial) {
    entries.push_back({"serial", *device.serial});
  } else {
    entries.push_back({"name", device.name});
  }
  entries.push_back({"vid", "0x" + hex4(device.vendor_id)});
  entries.push_back({"pid", "0x" + hex4(device.product_id)});
  entries.push_back({"starts", std::to_string(starts)});
  return format_key_values(entries);
}

std::uint64_t recorded_starts(std::span<const std::uint8_t> record) {
  auto entries = parse_key_values(record);
  const std::string *starts = entries ? find_value(*entries, "starts") : nullptr;
  if (starts == nullptr) {
    return 0;
  }
  return parse_unsigned(*starts, UINT32_MAX).value_or(0);
}

void record_start(StateStore &store, const DeviceConfig &device) {
  std::uint64_t starts = 0;
  if (auto existing = store.read(kDeviceRecordName)) {
    starts = recorded_starts(bytes_of(*existing));
  }
  store.write(kDeviceRecordName, format_device_record(device, starts + 1));
}

}  // namespace hexra::sim
