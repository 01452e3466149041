// Where the host's bundle and its libraries are, fixed once at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/environment.h"

namespace hexra::host {

// "macos", "linux", "windows" for Darwin, Linux, Windows; empty otherwise.
std::string os_word(std::string_view system_name);
// "x64" for x86_64/AMD64, "arm64" for arm64/aarch64; empty otherwise.
std::string arch_word(std::string_view machine_name);

// The bundle directory for an executable directory: vendor/<os>-<arch> below
// it when that exists, else its parent when the parent holds lib/, else
// itself.
std::filesystem::path bundle_dir_for(const std::filesystem::path &dir, std::string_view system_name,
                                     std::string_view machine_name);

// Whether the command line (the program name first) asks for the usage text:
// --help or -h as the one argument. Whatever else the browser passes is not
// the host's.
bool asks_for_help(std::span<const char *const> argv);

// BUNDLE_DIR from HEXRA_BUNDLE_DIR's value (nothing when unset) and uname's
// names: the variable when non-empty, else bundle_dir_for() the executable
// directory made absolute.
std::filesystem::path resolve_bundle_dir(std::optional<std::string_view> bundle_dir_env,
                                         const std::filesystem::path &executable_dir,
                                         std::string_view system_name,
                                         std::string_view machine_name);
// The same for this process: its environment, this machine.
std::filesystem::path resolve_bundle_dir(const std::filesystem::path &executable_dir);

// HEXRA_LIB_DIR's default for a bundle, "<bundle>:<bundle>/lib" (';' on
// Windows), set unless the variable exists.
using client::default_lib_dir;
using client::default_lib_dir_value;

}  // namespace hexra::host
