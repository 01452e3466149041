// The glue's log line and firmware window, recorded for the module's tests.
#include <cstdarg>
#include <cstdio>

#include "hexra/link.h"
#include "p11_fixture.h"

namespace hexra::p11_test {
std::vector<std::string> &log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
}  // namespace hexra::p11_test

extern "C" {

void vorn_app_log(const char *tag, const char *separator, const char *function, const char *format,
                  ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  hexra::p11_test::log_lines().push_back(std::string(tag) + separator + function + ": " + text);
}

// The stand-in's window: firmware 1.3 up to 1.255.
vorn_status_t vorn_check_device_compat(uint32_t major, uint32_t minor) {
  return (major == 1 && minor >= 3 && minor <= 255) ? SUCCESS : E_INCOMPAT;
}

}  // extern "C"
