/*
 * Replaces a value already set, because setenv gets 1 for overwrite.
 */
#include <cstdlib>

#include "client/environment.h"

namespace hexra::client {

void set_environment(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

}  // namespace hexra::client
