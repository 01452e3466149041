/*
 * Cuts a wait short when another holder of the same file signals. ring() sets the file's times,
 * which raises an attribute event in each Bell watching it, and pause() sleeps until that event or
 * the end of its time, returning the milliseconds to count. Without inotify, or when the watch
 * fails, pause() is a plain sleep.
 */
#include "lock_bell.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace hexra::link {
namespace {

long now_ms() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000L + t.tv_nsec / 1'000'000L;
}

void sleep_ms(long ms) noexcept {
  timespec left{ms / 1000, (ms % 1000) * 1'000'000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void ring(int line) noexcept {
  struct stat info {};
  if (line < 0 || fstat(line, &info) != 0 || info.st_size == 0) return;
  (void)futimens(line, nullptr);
}

#if defined(__linux__)

// Watched through the descriptor's name in /proc (the file it is open on,
// whatever its path is by now); the handle keeps no path, nor anything else
// the application's heap would see.
Bell::Bell(int line) noexcept {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", line);
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ >= 0 && inotify_add_watch(fd_, path, IN_ATTRIB) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

Bell::~Bell() {
  if (fd_ >= 0) close(fd_);
}

long Bell::pause(long ms) noexcept {
  if (fd_ < 0) {
    sleep_ms(ms);
    return ms;
  }
  const long start = now_ms();
  for (;;) {
    // Worked out afresh each round, so signals do not lengthen the pause.
    const long left = ms - (now_ms() - start);
    if (left <= 0) return ms;
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r == 0) return ms;
    if (r < 0) {
      if (errno == EINTR) continue;
      sleep_ms(left);
      return ms;
    }
    alignas(inotify_event) char events[1024];
    // Empties the queue, or old events would end the next pause at once; the non-blocking
    // descriptor ends the loop.
    while (read(fd_, events, sizeof events) > 0) {
    }
    const long took = now_ms() - start;
    // At least 1, so a sum of pauses grows even when woken immediately: of 50 ms, waking after 0
    // counts 1, after 20 counts 20.
    return took < 1 ? 1 : (took > ms ? ms : took);
  }
}

#else

Bell::Bell(int) noexcept {}
Bell::~Bell() = default;
long Bell::pause(long ms) noexcept {
  sleep_ms(ms);
  return ms;
}

#endif

}  // namespace hexra::link
