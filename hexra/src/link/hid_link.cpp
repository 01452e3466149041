// USB HID link: command frames cut into 64-byte output reports, input reports
// copied back one at a time. Knows nothing of the frame's contents.
#include <hidapi/hidapi.h>
#if defined(__APPLE__)
#include <hidapi/hidapi_darwin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hexra/link.h"
#include "unread_input.h"

namespace {

constexpr int kReadTimeoutMs = 45000;
constexpr std::size_t kMaxReport = 255;  // report size is taken from its low 8 bits

hid_device *as_device(void *handle) { return static_cast<hid_device *>(handle); }

std::size_t report_size(const vorn_transport_t *record) { return record->report_size & 0xFFu; }

// Input reports still queued when a request goes out answer an earlier request
// that was given up on (its reply came after the read timed out, or the rest
// of a reply whose status ended the read early). The device answers requests
// in order, so they would be taken for this request's reply: drop them. Only
// a handle noted in unread_input.h can hold such reports.
void drop_stale_input(hid_device *dev, std::size_t size) {
  unsigned char stale[kMaxReport];
  while (hid_read_timeout(dev, stale, size, 0) > 0) {
  }
}

hid_device *open_pair(unsigned vid, unsigned pid, const wchar_t *serial) {
  return hid_open(static_cast<unsigned short>(vid), static_cast<unsigned short>(pid), serial);
}

}  // namespace

extern "C" {

vorn_status_t usb_hid_init(vorn_transport_t *record) {
  if (record == nullptr) return E_IO_ARG;
  if (hid_init() != 0) return E_IO_OPEN;
#if defined(__APPLE__)
  // Shared open, so several processes can reach the HSM; the device lock
  // serialises them instead.
  hid_darwin_set_open_exclusive(0);
#endif
  const unsigned vid = record->vendor_id & 0xFFFFu;
  const unsigned pid = record->product_id & 0xFFFFu;
  if (hid_device *dev = open_pair(vid, pid, record->serial)) {
    record->handle = dev;
    return SUCCESS;
  }
  for (uint32_t i = 0; i < hexra_usb_id_count; ++i) {
    if (hexra_usb_ids[i][0] == vid && hexra_usb_ids[i][1] == pid) continue;
    if (hid_device *dev = open_pair(hexra_usb_ids[i][0], hexra_usb_ids[i][1], record->serial)) {
      record->handle = dev;
      return SUCCESS;
    }
  }
  hid_exit();
  return E_IO_OPEN;
}

vorn_status_t usb_hid_send(vorn_transport_t *record, const uint8_t *bytes, uint16_t count) {
  if (record == nullptr || bytes == nullptr || count == 0 || record->handle == nullptr) {
    return E_IO_ARG;
  }
  const std::size_t size = report_size(record);
  if (size == 0) return E_IO_ARG;
  if (hexra::link::take_unread_input(record->handle)) {
    drop_stale_input(as_device(record->handle), size);
  }
  unsigned char report[kMaxReport + 1];
  std::uint16_t remaining = count;
  while (remaining > 0) {
    std::memset(report, 0, size + 1);
    const std::size_t piece = std::min<std::size_t>(remaining, size);
    std::memcpy(report + 1, bytes + (count - remaining), piece);
    const int written = hid_write(as_device(record->handle), report, size + 1);
    if (static_cast<std::uint16_t>(written) != size + 1) return E_IO_WRITE;
    remaining = static_cast<std::uint16_t>(remaining - piece);
  }
  return SUCCESS;
}

vorn_status_t usb_hid_receive(vorn_transport_t *record, uint8_t *destination, uint16_t *length) {
  if (record == nullptr || destination == nullptr || length == nullptr ||
      record->handle == nullptr) {
    return E_IO_ARG;
  }
  const std::size_t wanted = std::min<std::size_t>(report_size(record), *length);
  const int got = hid_read_timeout(as_device(record->handle), destination, wanted, kReadTimeoutMs);
  if (got < 1) {
    hexra::link::note_unread_input(record->handle);  // a late reply may still come
    return E_IO_READ;
  }
  *length = static_cast<std::uint16_t>(got);
  return SUCCESS;
}

vorn_status_t usb_hid_deinit(void *handle) {
  if (handle == nullptr) return E_IO_ARG;
  hexra::link::forget_unread_input(handle);
  hid_close(as_device(handle));
  return SUCCESS;
}

}  // extern "C"
