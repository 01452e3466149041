// This process's environment, seen by the C runtime's getenv here and in the
// libraries the test loads, and inherited by the programs it starts
// (env_posix.cpp, env_win.cpp).
#pragma once

#include <string>

namespace hexra::test {

// value must not be empty (Windows cannot hold an empty variable).
void set_env(const std::string &name, const std::string &value);
void unset_env(const std::string &name);

}  // namespace hexra::test
