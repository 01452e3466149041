/*
 * Reads, writes and waits on descriptors with read, writev and poll. Calls interrupted by a signal
 * are repeated, and other failures are folded into the plain results that the callers test.
 */
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pipe_io.h"

namespace hexra::host {

std::size_t read_some(int fd, std::uint8_t *bytes, std::size_t size) {
  ssize_t r;
  do {
    r = ::read(fd, bytes, size);
  } while (r < 0 && errno == EINTR);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

bool write_both(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  iovec pieces[2] = {{const_cast<std::uint8_t *>(first.data()), first.size()},
                     {const_cast<std::uint8_t *>(second.data()), second.size()}};
  iovec *next = pieces;
  int left = 2;
  while (left > 0) {
    const ssize_t w = ::writev(fd, next, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto done = static_cast<std::size_t>(w);
    // With a 4-byte prefix and a 100-byte body, a write of 50 drops the prefix, leaves done = 46,
    // and the next round sends the remaining 54 bytes.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<std::uint8_t *>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so repeated signals cannot stretch the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounded up: 0.4 ms left polls for 1 ms instead of returning early with 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, hence the floor of 0.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the read meets the same failure and ends
  }
}

}  // namespace hexra::host
