// Library glue: log line, version, firmware compatibility window, the
// library's own device serial and the one-shot execution.
#include <cstdarg>
#include <cstdio>

#include "frame.h"
#include "hexra/link.h"
#include "hexra_version.h"

namespace {
constexpr uint32_t kMajor = HEXRA_VERSION_MAJOR, kMinor = HEXRA_VERSION_MINOR,
                   kPatch = HEXRA_VERSION_PATCH;
constexpr const char *kVersionText = HEXRA_VERSION_TEXT;
constexpr uint32_t kCompatLow = 0x103, kCompatHigh = 0x105;

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }
}  // namespace

extern "C" {

wchar_t serial_number[13];

// On standard error: the library runs inside other people's programs, whose
// standard output is theirs (a file they write, a protocol they speak).
void vorn_app_log(const char *tag, const char *separator, const char *function,
                  const char *format, ...) {
  std::fprintf(stderr, "[%s]%s%s", or_empty(tag), or_empty(function), or_empty(separator));
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vfprintf(stderr, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

const char *vorn_get_lib_version(uint32_t *major, uint32_t *minor, uint32_t *patch) {
  if (major != nullptr) *major = kMajor;
  if (minor != nullptr) *minor = kMinor;
  if (patch != nullptr) *patch = kPatch;
  return kVersionText;
}

vorn_status_t vorn_check_device_compat(uint32_t major, uint32_t minor) {
  if (major > 0xFFu || minor > 0xFFu) return E_INCOMPAT;
  const uint32_t v = major * 256u + minor;
  return (v >= kCompatLow && v <= kCompatHigh) ? SUCCESS : E_INCOMPAT;
}

uint32_t vorn_start(const char * /*caller*/) {
  return vorn_auto_detect_serial(serial_number, sizeof serial_number);
}

vorn_status_t vorn_end(void) { return SUCCESS; }

vorn_status_t puf_cmd_execution(uint8_t *frame, uint16_t expected) {
  static constexpr const char *kFn = "puf_cmd_execution";
  if (frame == nullptr) return E_IO_ARG;

  vorn_status_t st = vorn_cmd_iface_init(serial_number);
  if (st == E_BUSY) {
    vorn_app_log("app_err", ": ", kFn, "device is in use by another process, ret = %d",
                 static_cast<int>(E_BUSY));
    return E_BUSY;
  }
  if (st != SUCCESS) {
    vorn_app_log("app_err", ": ", kFn, "vorn_cmd_iface_init failed, ret = %d", static_cast<int>(st));
    return st;
  }

  const unsigned feature = frame[hexra::frame::kOffFeature];
  const unsigned sub = frame[hexra::frame::kOffSub];
  const unsigned tx = hexra::frame::length(frame);
  const vorn_status_t result = cmd_execution(frame, expected);
  if (result != SUCCESS) {
    vorn_app_log("app_err", ": ", kFn,
                 "cmd_execution failed, ret = %d (cmdcode 0x%02x feature 0x%02x tx %u rx %u)",
                 static_cast<int>(result), feature, sub, tx, static_cast<unsigned>(expected));
  }
  st = vorn_cmd_iface_deinit();
  if (st != SUCCESS) {
    vorn_app_log("app_err", ": ", kFn, "vorn_cmd_iface_deinit failed, status = %d",
                 static_cast<int>(st));
  }
  return result;
}

}  // extern "C"
