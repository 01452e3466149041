/*
 * Models a command interface that is either open or closed and logs the calls that act on it,
 * before any check, so refused calls appear as well. vorn_start fills serial_number, which
 * puf_cmd_execution then passes to vorn_cmd_iface_init; a one-shot without a start logs an empty
 * serial.
 */
#include "scripted_glue.h"

#include <cwchar>

#include "hexra/link.h"
#include "scripted_device.h"

namespace hexra::test {
namespace {
std::string narrow(const wchar_t *s) {
  if (s == nullptr) return "(null)";
  std::string out;
  for (; *s != L'\0'; ++s) out.push_back(static_cast<char>(*s));
  return out;
}
}  // namespace

GlueState &glue() {
  static GlueState state;
  return state;
}

void reset_glue() {
  glue() = GlueState{};
  serial_number[0] = L'\0';
}

}  // namespace hexra::test

using hexra::test::glue;

extern "C" {

wchar_t serial_number[13];

int cmd_iface_is_open(void) { return glue().open ? 1 : 0; }

vorn_status_t vorn_cmd_iface_init(const wchar_t *serial) {
  glue().calls.push_back("init " + hexra::test::narrow(serial));
  if (glue().open) return E_INVALID;  // as the link: never over an open interface
  if (glue().init_result != SUCCESS) return glue().init_result;
  glue().open = true;
  return SUCCESS;
}

vorn_status_t vorn_cmd_iface_deinit(void) {
  glue().calls.push_back("deinit");
  if (!glue().open) return E_UNINIT;
  glue().open = false;
  return SUCCESS;
}

uint32_t vorn_start(const char *caller) {
  glue().calls.push_back(std::string("start ") + (caller != nullptr ? caller : "(null)"));
  if (glue().start_result != 0) return glue().start_result;
  // kBoundSerial has exactly 12 characters, so wcsncpy adds no terminator and the next line must.
  std::wcsncpy(serial_number, hexra::test::kBoundSerial, 12);
  serial_number[12] = L'\0';
  return 0;
}

vorn_status_t puf_cmd_execution(uint8_t *frame, uint16_t expected) {
  glue().calls.push_back("one-shot");
  // Fails with E_INVALID while the interface is already open, and the request then never reaches
  // the scripted device.
  const vorn_status_t st = vorn_cmd_iface_init(serial_number);
  if (st != SUCCESS) return st;
  auto &dev = hexra::test::ScriptedDevice::instance();
  const vorn_status_t result = dev.execute(frame, expected);
  // Must follow execute, which appends the request being marked.
  dev.mark_last_one_shot();
  vorn_cmd_iface_deinit();
  return result;
}

}  // extern "C"
