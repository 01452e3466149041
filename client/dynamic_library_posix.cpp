/*
 * Implements DynamicLibrary with the dl* calls; a null handle_ means there is nothing to close.
 */
#include <dlfcn.h>

#include "client/dynamic_library.h"
#include "client/messages.h"

namespace hexra::client {

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool DynamicLibrary::open(const std::string &path, bool global) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle_ == nullptr) {
    // dlerror() may return null, and its text can be overwritten by later dl calls, so it is
    // copied now.
    const char *err = dlerror();
    error_ = err != nullptr ? err : msg::kLoaderSaidNothing;
  }
  return handle_ != nullptr;
}

void *DynamicLibrary::symbol(const char *name) const {
  dlerror();
  return dlsym(handle_, name);
}

}  // namespace hexra::client
