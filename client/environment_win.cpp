#include <cstdlib>

#include "client/environment.h"

namespace hexra::client {

// The C runtime's copy and the system's both change.
void set_environment(const char *name, const std::string &value) { _putenv_s(name, value.c_str()); }

}  // namespace hexra::client
