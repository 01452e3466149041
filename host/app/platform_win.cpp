/*
 * Names the processor for the bundle lookup, switches the message streams to binary and moves the
 * log into a file.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform.h"

namespace hexra::host {

SystemNames system_names() {
  SYSTEM_INFO info{};
  // The native query reports the machine's processor even to a 32-bit process running under WOW64.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return {"Windows", "AMD64"};
    case PROCESSOR_ARCHITECTURE_ARM64: return {"Windows", "ARM64"};
    // An empty machine name matches no vendor directory, so the bundle search falls through to its
    // other places.
    default: return {"Windows", ""};
  }
}

// Must run before the first byte is read or written; main() calls it first.
void binary_stdio() {
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
}

void log_to_bundle(Log &log, const std::filesystem::path &bundle_dir) {
  // Binary append: the log's UTF-8 bytes go out as they are.
  if (std::FILE *f = _wfopen((bundle_dir / "host.log").c_str(), L"ab")) log.set_sink(f);
}

}  // namespace hexra::host
