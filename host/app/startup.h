// Where the host's bundle and its libraries are, fixed once at start-up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// BUNDLE_DIR: HEXRA_BUNDLE_DIR when set and non-empty, else bundle_dir_for()
// the executable directory (made absolute) on this machine.
std::filesystem::path resolve_bundle_dir(const std::filesystem::path &executable_dir);

// Sets HEXRA_LIB_DIR to "<bundle>:<bundle>/lib" unless the variable exists
// (an empty value counts as existing).
void default_lib_dir(const std::filesystem::path &bundle_dir);

}  // namespace hexra::host
