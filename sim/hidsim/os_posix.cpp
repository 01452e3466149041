/*
 * Implements the three services with direct POSIX calls; each function stands alone and keeps no
 * state between calls.
 */
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"
#include "os.h"

namespace hexra::hidsim {

void append_to_file(const char *path, std::string_view text) {
  // O_APPEND puts the write at the current end of the file, even when another process has just
  // extended it.
  sim::Fd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  [[maybe_unused]] ssize_t written = ::write(fd.get(), text.data(), text.size());
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace hexra::hidsim
