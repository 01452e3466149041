// A shared library opened at run time: dlopen/dlsym on POSIX systems
// (dynamic_library_posix.cpp), LoadLibraryW/GetProcAddress on Windows
// (dynamic_library_win.cpp). Closed when the object goes unless released.
#pragma once

#include <string>

namespace hexra::client {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary &) = delete;
  DynamicLibrary &operator=(const DynamicLibrary &) = delete;
  ~DynamicLibrary();

  // All symbols resolved at once; `global`: made visible to libraries loaded
  // later (POSIX; Windows has one way of loading). On failure error() tells why.
  bool open(const std::string &path, bool global);
  // nullptr when the library has no such entry point.
  void *symbol(const char *name) const;
  const std::string &error() const { return error_; }
  // Keeps the library loaded for the life of the process.
  void release() { handle_ = nullptr; }

 private:
  void *handle_ = nullptr;
  std::string error_;
};

}  // namespace hexra::client
