// Reading a small file of the user's (the device preference file): opened
// read-only, never through a symbolic link as its last component, not
// inherited by child processes. file_reader_posix.cpp and file_reader_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexra::link {

class FileReader {
 public:
  // A path as the C runtime gives it (getenv); ok() tells whether it opened.
  explicit FileReader(const char *path) noexcept;
  ~FileReader();
  FileReader(const FileReader &) = delete;
  FileReader &operator=(const FileReader &) = delete;

  bool ok() const noexcept;
  // Up to `size` bytes; 0 at the end of the file or on a failure.
  std::size_t read(unsigned char *bytes, std::size_t size) noexcept;

 private:
  std::intptr_t handle_;
};

}  // namespace hexra::link
