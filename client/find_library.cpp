/*
 * Walks the directories in order and returns the first file the check accepts, remembering the
 * first file seen as a fallback. The macOS check reads just the head of the file and leaves the
 * verdict to architecture_mismatch.
 */
#include "client/find_library.h"

#include <filesystem>
#include <system_error>

#ifdef __APPLE__
#include <fstream>
#include <iterator>

#include <sys/utsname.h>

#include "client/candidates.h"
#include "client/macho.h"
#endif

namespace hexra::client {
namespace fs = std::filesystem;

#ifdef __APPLE__
std::optional<std::string> platform_mismatch(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file is no mismatch here, so the later load reports the real reason.
  if (!in) return std::nullopt;
  Bytes head(kMachoHeadBytes);
  in.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
  // A short file leaves unread zeros in the buffer; cutting to the bytes read lets the header
  // parser's length tests work.
  head.resize(static_cast<std::size_t>(in.gcount()));
  struct utsname names {};
  if (uname(&names) != 0) return std::nullopt;
  return architecture_mismatch(head, names.machine, fs::path(path).filename().string(),
                               executable_path());
}
#else
std::optional<std::string> platform_mismatch(const std::string &) { return std::nullopt; }
#endif

std::optional<std::string> find_library(std::string_view file_name,
                                        const std::vector<std::string> &dirs,
                                        const MismatchCheck &check) {
  std::optional<std::string> first;
  for (const std::string &dir : dirs) {
    const std::string path = (fs::path(dir) / file_name).string();
    std::error_code ec;
    // With the error code, a directory that cannot be read is passed over instead of throwing.
    if (!fs::is_regular_file(path, ec)) continue;
    if (!first) first = path;
    if (!check(path)) return path;
  }
  return first;
}

}  // namespace hexra::client
