/*
 * Opens and closes the device through the bound library entry points and turns their status codes
 * into TolkError. The open flag ties open() to close(), which the destructor also runs.
 */
#include "client/tolk_device.h"

#include <cstring>
#include <stdexcept>

#include "client/device_call.h"
#include "client/loader.h"
#include "client/messages.h"
#include "client/text.h"
#include "client/tolk_error.h"

namespace hexra::client {

namespace detail {

Input fixed(const char *what, const char *name, ByteView v, std::size_t length) {
  if (v.size() != length) {
    throw std::invalid_argument(fill(msg::kFixedLength, {what, name, std::to_string(length)}));
  }
  return Input(v);
}

// Without a NUL inside the capacity the whole field is taken, so the field need not be terminated.
std::string text_field(const char *field, std::size_t capacity) {
  return std::string(field, strnlen(field, capacity));
}

}  // namespace detail

TolkDevice::TolkDevice() : b_(binding()) {}

TolkDevice::TolkDevice(const Binding &binding) : b_(binding) {}

TolkDevice::~TolkDevice() { close(); }

TolkDevice &TolkDevice::open() {
  wchar_t serial[USB_SERIAL_LEN] = {};
  // The size is passed in bytes, not in wide characters.
  if (b_.vorn_auto_detect_serial(serial, static_cast<std::uint32_t>(sizeof serial)) != 0) {
    throw TolkError(msg::kNoDevice);
  }
  if (b_.vorn_cmd_iface_init(serial) != 0) throw TolkError(msg::kOpenFailed);
  // Set only after both calls succeed, so close() does nothing after a first open() that threw.
  open_ = true;
  usb_serial_ = std::wstring(serial, wcsnlen(serial, USB_SERIAL_LEN));
  return *this;
}

void TolkDevice::close() noexcept {
  if (!open_) return;
  static_cast<void>(b_.vorn_cmd_iface_deinit());
  open_ = false;
  usb_serial_.reset();
}

std::optional<std::string> TolkDevice::usb_serial_utf8() const {
  if (!usb_serial_) return std::nullopt;
  return utf8_from_wide(*usb_serial_);
}

void TolkDevice::check(const char *what, vorn_status_t rc, const tolk_status_t &st) const {
  // The transport result comes first: when it is nonzero, st is not looked at. The code is shown
  // signed, so 0xFFFFFFFF reads as -1.
  if (rc != 0) {
    throw TolkError(fill(msg::kTransportError, {what, detail::signed_text(rc)}),
                    static_cast<std::int32_t>(rc));
  }
  if (st != 0) throw TolkError(fill(msg::kTolkStatus, {what, status_name(st)}), 0, st);
}

}  // namespace hexra::client
