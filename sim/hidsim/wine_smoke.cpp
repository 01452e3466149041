// Smoke check of the Windows DLL under wine: lists the devices of
// HEXRA_SIM_DIR through libhidapi.dll and exchanges one echo frame (the
// simulator's diagnostic feature 0xFE) with the first. Exit code 0 when the
// echo came back unchanged.
#include <hidapi/hidapi.h>
#include <cstdint>
#include <cstdio>
#include <vector>
static std::uint16_t crc16(const std::uint8_t *d, std::size_t n) {
  std::uint16_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c = static_cast<std::uint16_t>(c ^ (d[i] << 8));
    for (int b = 0; b < 8; ++b)
      c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
  }
  return c;
}
int main() {
  hid_init();
  hid_device_info *list = hid_enumerate(0, 0);
  int n = 0;
  for (auto *i = list; i; i = i->next, ++n)
    std::printf("device %s %04x:%04x serial=%ls\n", i->path, i->vendor_id, i->product_id,
                i->serial_number ? i->serial_number : L"-");
  if (!list) {
    std::printf("no devices: %ls\n", hid_error(nullptr));
    return 1;
  }
  hid_device *dev = hid_open_path(list->path);
  hid_free_enumeration(list);
  if (!dev) {
    std::printf("open failed: %ls\n", hid_error(nullptr));
    return 1;
  }
  std::uint8_t report[65] = {0, 11, 0, 0xEF, 0xFE, 0x01, 0, 'h', 'i', '!'};
  std::uint16_t c = crc16(report + 1, 9);
  report[10] = static_cast<std::uint8_t>(c & 0xFF);
  report[11] = static_cast<std::uint8_t>(c >> 8);
  if (hid_write(dev, report, 65) != 65) {
    std::printf("write failed: %ls\n", hid_error(dev));
    return 1;
  }
  std::uint8_t in[64] = {};
  int got = hid_read_timeout(dev, in, 64, 5000);
  bool same = got == 64;
  for (int i = 0; same && i < 64; ++i) same = in[i] == report[i + 1];
  std::printf("read %d bytes, echo %s\n", got, same ? "matches" : "differs");
  hid_close(dev);
  hid_exit();
  return same ? 0 : 1;
}
