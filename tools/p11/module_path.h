// Where the PKCS#11 module that goes with a tool is: an installed tool
// <prefix>/bin/T finds <prefix>/lib*/libhexra.so (also one directory further
// down, as in lib/x86_64-linux-gnu); a tool of the build tree
// <build>/tools/T finds <build>/hexra/src/libhexra.so.
#pragma once

#include <filesystem>
#include <optional>

namespace hexra::p11 {

// The running program (/proc/self/exe), symbolic links resolved.
std::filesystem::path this_executable();

// The first candidate beside `executable` that is a regular file.
std::optional<std::filesystem::path> module_beside(const std::filesystem::path &executable);

// An absolute, lexically normal form of `path` (symbolic links kept, so an
// upgrade behind a link keeps working).
std::filesystem::path absolute_path(const std::filesystem::path &path);

}  // namespace hexra::p11
