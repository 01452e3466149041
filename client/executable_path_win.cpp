// The running executable's path on Windows (GetModuleFileNameW).
#include <windows.h>

#include <filesystem>
#include <string>

#include "client/candidates.h"

namespace hexra::client {

std::string executable_path() {
  try {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return {};
      // A complete result leaves room for the terminator, so a count equal to the buffer size
      // means the path was cut and the buffer must double, 260 to 520.
      if (n < path.size()) {
        path.resize(n);
        return std::filesystem::path(path).string();
      }
      path.resize(path.size() * 2);
    }
  } catch (...) {
    // The narrow conversion can throw; callers then get the same empty string as after a failed
    // call.
    return {};
  }
}

}  // namespace hexra::client
