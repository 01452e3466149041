/*
 * Keeps the descriptor from open() in handle_, where a negative value marks a failed open and
 * leaves nothing to close.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_reader.h"

namespace hexra::link {

FileReader::FileReader(const char *path) noexcept
    : handle_(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}

FileReader::~FileReader() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool FileReader::ok() const noexcept { return handle_ >= 0; }

std::size_t FileReader::read(unsigned char *bytes, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), bytes, size);
    // A signal before any data arrived is not an end of file.
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

}  // namespace hexra::link
