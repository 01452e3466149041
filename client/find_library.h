// Finding one library file among the candidate directories.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hexra::client {

// The mismatch text for a library file, or nothing when it may be loaded.
using MismatchCheck = std::function<std::optional<std::string>(const std::string &path)>;

// The platform's check: on macOS the Mach-O architectures of the file against
// the running process's; elsewhere never a mismatch.
std::optional<std::string> platform_mismatch(const std::string &path);

// The first existing regular file (a link to one counts) named file_name in
// the directories that passes the check; if none passes, the first one found
// (so that loading it reports the mismatch); nothing if there is none.
std::optional<std::string> find_library(std::string_view file_name,
                                        const std::vector<std::string> &dirs,
                                        const MismatchCheck &check);

}  // namespace hexra::client
