// p11-kit's per-user module registration: one file in
// $XDG_CONFIG_HOME/pkcs11/modules (default $HOME/.config/pkcs11/modules)
// whose `module:` line names the library p11-kit loads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hexra::p11 {

// The registration file hexra.module, or nothing when neither an absolute
// XDG_CONFIG_HOME nor HOME is set.
std::optional<std::filesystem::path> module_file_path();

// The file's text for `module` (an absolute path).
std::string module_file_text(const std::filesystem::path &module);

// Creates the directories and replaces the file atomically. Throws
// std::filesystem::filesystem_error.
void write_module_file(const std::filesystem::path &file, const std::string &text);

// Removes the file alone; false when there was none. Throws as above.
bool remove_module_file(const std::filesystem::path &file);

}  // namespace hexra::p11
