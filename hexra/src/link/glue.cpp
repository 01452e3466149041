// Library glue: log line, version, firmware compatibility window and the
// library's own device serial.
#include <cstdarg>
#include <cstdio>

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
void vorn_app_log(const char *tag, const char *separator, const char *function, const char *format,
                  ...) {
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

}  // extern "C"
