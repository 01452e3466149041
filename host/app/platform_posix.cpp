#include <sys/utsname.h>

#include <cstdlib>

#include "platform.h"

namespace hexra::host {

SystemNames system_names() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return {u.sysname, u.machine};
}

void set_environment(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

void binary_stdio() {}

void log_to_bundle(Log &, const std::filesystem::path &) {}

}  // namespace hexra::host
