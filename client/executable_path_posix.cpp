// The running executable's path on Linux (/proc/self/exe) and macOS (the
// loader's record of it).
#include <filesystem>
#include <system_error>

#ifdef __APPLE__
#include <cstdint>

#include <mach-o/dyld.h>
#endif

#include "client/candidates.h"

namespace hexra::client {

namespace fs = std::filesystem;

std::string executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(path.find('\0'));
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
#endif
}

}  // namespace hexra::client
