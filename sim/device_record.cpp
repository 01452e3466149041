#include "device_record.h"

#include <vector>

#include "common/bytes.h"
#include "common/key_values.h"
#include "common/numbers.h"
#include "state_store.h"

namespace hexra::sim {

std::string formatDeviceRecord(const DeviceConfig &device, std::uint64_t starts) {
  std::vector<KeyValue> entries;
  if (device.serial) {
    entries.push_back({"serial", *device.serial});
  } else {
    entries.push_back({"name", device.name});
  }
  entries.push_back({"vid", "0x" + hex4(device.vendorId)});
  entries.push_back({"pid", "0x" + hex4(device.productId)});
  entries.push_back({"starts", std::to_string(starts)});
  return formatKeyValues(entries);
}

std::uint64_t recordedStarts(std::span<const std::uint8_t> record) {
  auto entries = parseKeyValues(record);
  const std::string *starts = entries ? findValue(*entries, "starts") : nullptr;
  if (starts == nullptr) {
    return 0;
  }
  return parseUnsigned(*starts, UINT32_MAX).value_or(0);
}

void recordStart(StateStore &store, const DeviceConfig &device) {
  std::uint64_t starts = 0;
  if (auto existing = store.read(kDeviceRecordName)) {
    starts = recordedStarts(bytesOf(*existing));
  }
  store.write(kDeviceRecordName, formatDeviceRecord(device, starts + 1));
}

}  // namespace hexra::sim
