// What the host does differently by platform at start-up: platform_posix.cpp
// and platform_win.cpp.
#pragma once

#include <filesystem>
#include <string>

#include "log.h"

namespace hexra::host {

// The system's and the machine's names as uname gives them ("Linux",
// "x86_64"); on Windows "Windows" and the processor's ("AMD64", "ARM64").
struct SystemNames {
  std::string system;
  std::string machine;
};
SystemNames system_names();

// Standard input and output carry the messages' bytes unchanged (on Windows
// the C runtime would otherwise turn 0x0A into 0x0D 0x0A and stop at 0x1A).
void binary_stdio();

// Windows: the browser discards standard error, so the log goes to host.log
// in the bundle directory (appended, UTF-8, written through after every
// line); when that cannot be opened it stays on standard error. Elsewhere the
// log is standard error.
void log_to_bundle(Log &log, const std::filesystem::path &bundle_dir);

}  // namespace hexra::host
