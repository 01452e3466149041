// The process environment the programs set before the libraries are loaded
// (environment_posix.cpp, environment_win.cpp for the one call that differs).
#pragma once

#include <filesystem>
#include <string>

namespace hexra::client {

// Sets a variable in this process's environment, where the libraries it
// loads read it too.
void set_environment(const char *name, const std::string &value);

// HEXRA_LIB_DIR's default for a folder: "<dir>:<dir>/lib" (';' on Windows).
std::string default_lib_dir_value(const std::filesystem::path &dir);

// Sets HEXRA_LIB_DIR to its default for `dir` unless the variable exists (an
// empty value counts as existing).
void default_lib_dir(const std::filesystem::path &dir);

}  // namespace hexra::client
