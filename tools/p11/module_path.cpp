/*
 * Locates the PKCS#11 library that belongs to a program by testing a fixed series of places
 * relative to the executable. File system errors during the search are not reported: a directory
 * that cannot be read simply yields no candidates. Hits are returned as absolute, normalised
 * paths, so they stay valid in another working directory.
 */
#include "module_path.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "client/candidates.h"

namespace hexra::p11 {
namespace fs = std::filesystem;
namespace {

#if defined(_WIN32)
constexpr const char *kModuleName = "libhexra.dll";
#elif defined(__APPLE__)
constexpr const char *kModuleName = "libhexra.dylib";
#else
constexpr const char *kModuleName = "libhexra.so";
#endif

bool is_file(const fs::path &p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// <prefix>/lib* directories, sorted so that the choice does not depend on
// the order the file system lists them in.
std::vector<fs::path> library_dirs(const fs::path &prefix) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A prefix test: it accepts lib and lib64, but also names such as libexec, where the search
    // then just finds no module.
    if (name.rfind("lib", 0) == 0 && it->is_directory(ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::vector<fs::path> subdirectories(const fs::path &dir) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

}  // namespace

fs::path this_executable() { return client::executable_path(); }

// The first hit wins. For /usr/bin/T the order is /usr/bin, then /usr/lib and /usr/lib64, then the
// directories one level below those, and last /usr/hexra/src. Every lib* directory is tried
// directly before any subdirectory is.
std::optional<fs::path> module_beside(const fs::path &executable) {
  // An empty path has an empty parent, which would turn the candidates into names relative to the
  // working directory.
  if (executable.empty()) return std::nullopt;
  // The Windows bundle keeps the DLLs beside the programs.
  if (is_file(executable.parent_path() / kModuleName)) {
    return absolute_path(executable.parent_path() / kModuleName);
  }
  const fs::path prefix = executable.parent_path().parent_path();
  const std::vector<fs::path> libs = library_dirs(prefix);
  for (const fs::path &dir : libs) {
    if (is_file(dir / kModuleName)) return absolute_path(dir / kModuleName);
  }
  for (const fs::path &dir : libs) {
    for (const fs::path &sub : subdirectories(dir)) {
      if (is_file(sub / kModuleName)) return absolute_path(sub / kModuleName);
    }
  }
  const fs::path built = prefix / "hexra" / "src" / kModuleName;
  if (is_file(built)) return absolute_path(built);
  return std::nullopt;
}

fs::path absolute_path(const fs::path &path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  // Removes "." and ".." by text alone: /opt/bin/../lib/x becomes /opt/lib/x. If the working
  // directory cannot be determined, the path is normalised as given and may stay relative.
  return (ec ? path : abs).lexically_normal();
}

}  // namespace hexra::p11
