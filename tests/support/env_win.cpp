#include <cstdlib>

#include "env.h"

namespace hexra::test {

// _putenv_s changes the C runtime's copy and the process's own environment
// block, which programs started later inherit; an empty value removes.
void set_env(const std::string &name, const std::string &value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

void unset_env(const std::string &name) { ::_putenv_s(name.c_str(), ""); }

}  // namespace hexra::test
