/*
 * Sets and removes environment variables through POSIX calls, ignoring their results.
 */
#include <cstdlib>

#include "env.h"

namespace hexra::test {

// The final 1 makes setenv replace an existing value.
void set_env(const std::string &name, const std::string &value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string &name) { ::unsetenv(name.c_str()); }

}  // namespace hexra::test
