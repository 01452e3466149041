// The command exchange against a device that answers with arbitrary reports.
// hidapi is replaced by the functions below, which play the reports taken from
// the input; libhexra's own objects run unchanged. The exchange must end in a
// status and never write outside the shared frame buffer (the sanitizers watch
// the buffer's bounds).
//
// Input: 2 bytes of `expected` (little-endian), then reports, each one length
// byte (taken modulo 65) followed by that many bytes. When the input runs out
// the device is silent (a read timeout).
#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hexra/link.h"

namespace {
const std::uint8_t *g_in = nullptr;
std::size_t g_left = 0;
int g_device = 0;  // stands in for an open hid_device
}  // namespace

extern "C" {
int hid_init(void) { return 0; }
int hid_exit(void) { return 0; }
hid_device *hid_open(unsigned short, unsigned short, const wchar_t *) {
  return reinterpret_cast<hid_device *>(&g_device);
}
void hid_close(hid_device *) {}
int hid_write(hid_device *, const unsigned char *, size_t length) {
  return static_cast<int>(length);
}
int hid_read_timeout(hid_device *, unsigned char *data, size_t length, int) {
  if (g_left == 0) return 0;
  const std::size_t report = std::min<std::size_t>(g_in[0] % 65, g_left - 1);
  const std::size_t copy = std::min(report, length);
  std::memcpy(data, g_in + 1, copy);
  g_in += 1 + report;
  g_left -= 1 + report;
  return static_cast<int>(copy);
}
struct hid_device_info *hid_enumerate(unsigned short, unsigned short) {
  return nullptr;
}
void hid_free_enumeration(struct hid_device_info *) {}

int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const auto expected = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  g_in = data + 2;
  g_left = size - 2;

  static const wchar_t serial[] = L"FUZZ";
  if (vorn_cmd_iface_init(serial) != SUCCESS) std::abort();
  std::uint8_t *f = cmd_buf_ptr_get();
  cmd_header_init(f, 64, HEXRA_FRAME_CMD_CODE, 0x15, 0x02);
  cmd_crc_calc(f);
  const vorn_status_t st = cmd_execution(f, expected);
  if (st == SUCCESS && expected > HEXRA_FRAME_BUF_SIZE) std::abort();
  if (vorn_cmd_iface_deinit() != SUCCESS) std::abort();
  return 0;
}
}  // extern "C"
