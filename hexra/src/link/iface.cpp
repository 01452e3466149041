// The process-wide command interface: open under the device lock, exchange one
// frame at a time, close.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "environment_locale.h"
#include "frame.h"
#include "hexra/link.h"
#include "unread_input.h"

namespace {

struct CommandInterface {
  vorn_transport_t *open = nullptr;  // refers to `transport` while open
  vorn_mutex_t *lock = nullptr;
  vorn_transport_t transport{};
};

CommandInterface g_iface;

constexpr std::size_t kSerialMbArea = 16;

// A serial is given whenever the pointer is. An empty one names no device: its
// lock name is empty and the open is refused, so nothing ever runs against a
// device that was not selected (the first one attached, say).
bool serial_given(const wchar_t *serial) { return serial != nullptr; }

void drop_lock() {
  vorn_hal_destroy_mutex(g_iface.lock);
  g_iface.lock = nullptr;
}

std::uint16_t round_up_to_reports(std::uint16_t n) {
  const unsigned r = HEXRA_REPORT_SIZE;
  return static_cast<std::uint16_t>(std::min<unsigned>((n + r - 1) / r * r, HEXRA_FRAME_BUF_SIZE));
}

}  // namespace

extern "C" {

int cmd_iface_is_open(void) { return g_iface.open != nullptr ? 1 : 0; }

vorn_status_t vorn_cmd_iface_init(const wchar_t *serial) {
  // Opening over an open interface would wait on this process's own lock; the
  // caller closes first. Refusing keeps the open interface intact.
  if (g_iface.open != nullptr) return E_INVALID;

  const bool named = serial_given(serial);
  char name[kSerialMbArea + 1] = {};
  if (named) {
    const hexra::link::EnvironmentLocale locale;  // the lock file's name, as selection spells it
    const std::size_t n = std::wcstombs(name, serial, kSerialMbArea);
    if (n == static_cast<std::size_t>(-1) || n >= kSerialMbArea) return E_INVALID;
  }

  vorn_status_t st = vorn_hal_create_mutex(&g_iface.lock, named ? name : nullptr);
  if (st != SUCCESS) {
    g_iface.lock = nullptr;
    return st;
  }
  st = vorn_hal_lock_mutex(g_iface.lock);
  if (st != SUCCESS) {
    drop_lock();
    return st;
  }

  vorn_transport_t &t = g_iface.transport;
  t = vorn_transport_t{};
  t.init = usb_hid_init;
  t.send = usb_hid_send;
  t.receive = usb_hid_receive;
  t.deinit = usb_hid_deinit;
  t.vendor_id = hexra_usb_ids[0][0];
  t.product_id = hexra_usb_ids[0][1];
  t.report_size = HEXRA_REPORT_SIZE;
  t.serial = named ? serial : nullptr;

  st = t.init(&t);
  if (st != SUCCESS) {
    t.handle = nullptr;
    vorn_hal_unlock_mutex(g_iface.lock);
    drop_lock();
    return st;
  }
  t.serial = nullptr;  // borrowed for the open only
  g_iface.open = &t;
  return SUCCESS;
}

vorn_status_t vorn_cmd_iface_deinit(void) {
  if (g_iface.open == nullptr) return E_UNINIT;
  vorn_transport_t &t = *g_iface.open;
  vorn_status_t st = t.deinit(t.handle);
  if (st != SUCCESS) return st;
  t.handle = nullptr;
  g_iface.open = nullptr;
  st = vorn_hal_unlock_mutex(g_iface.lock);
  if (st != SUCCESS) {
    // Closing the lock file drops the lock all the same. A handle kept here
    // would be overwritten by the next open, whose lock would then wait the
    // whole 50 seconds for this process's own forgotten descriptor.
    drop_lock();
    return st;
  }
  st = vorn_hal_destroy_mutex(g_iface.lock);
  g_iface.lock = nullptr;
  return st;
}

vorn_status_t cmd_execution(uint8_t *frame, uint16_t expected) {
  if (g_iface.open == nullptr) return E_UNINIT;
  if (frame == nullptr) return E_IO_ARG;
  const std::uint16_t tx = hexra::frame::length(frame);
  // Replies are read in whole reports up to `expected` rounded up to a report;
  // that and the request must stay within the shared buffer's size.
  if (tx > HEXRA_FRAME_BUF_SIZE || expected > HEXRA_FRAME_BUF_SIZE) return E_IO_ARG;

  vorn_transport_t &t = *g_iface.open;
  vorn_status_t st = t.send(&t, frame, tx);
  if (st != SUCCESS) return st;

  // A device may deliver short reports; never let them carry the reply past
  // the rounded-up window the caller sized its buffer for.
  const std::uint16_t window = round_up_to_reports(expected);
  std::uint16_t received = 0;
  std::uint16_t read_len = expected;
  bool examined = false;
  // Reports of this reply left unread stay queued on the handle: note it, so
  // the next request drops them first.
  const auto done = [&](vorn_status_t result) {
    const bool whole = received >= HEXRA_FRAME_MIN_SIZE && hexra::frame::length(frame) <= received;
    if (!whole && t.send == usb_hid_send) hexra::link::note_unread_input(t.handle);
    return result;
  };
  for (;;) {
    read_len = std::min<std::uint16_t>(read_len, static_cast<std::uint16_t>(window - received));
    st = t.receive(&t, frame + received, &read_len);
    if (st == SUCCESS) received = static_cast<std::uint16_t>(received + read_len);
    if (!examined && received >= HEXRA_FRAME_MIN_SIZE) {
      if (frame[hexra::frame::kOffStatus] != 0) return done(frame[hexra::frame::kOffStatus]);
      examined = true;
    }
    if (st != SUCCESS) return done(st);
    if (received >= expected) return done(SUCCESS);
  }
}

}  // extern "C"
