/*
 * Takes the system's names from uname; the stream and log hooks have nothing to do here.
 */
#include <sys/utsname.h>

#include "platform.h"

namespace hexra::host {

SystemNames system_names() {
  utsname u{};
  // On failure both names are empty, which makes bundle_dir_for() skip the vendor directory.
  if (uname(&u) != 0) return {};
  return {u.sysname, u.machine};
}

void binary_stdio() {}

void log_to_bundle(Log &, const std::filesystem::path &) {}

}  // namespace hexra::host
