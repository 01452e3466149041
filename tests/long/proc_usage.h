// What a process holds, read from /proc: resident memory and open
// descriptors, sampled while a long run goes on and compared at its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its header does not come
// with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace hexra::test {

struct Usage {
  long rss_kib = -1;   // VmRSS
  long fds = -1;       // entries of /proc/PID/fd
  long heap_kib = -1;  // live heap blocks, sanitizer build and this process only
};

// `pid` 0 is this process. A process whose /proc entry cannot be read gives -1s.
inline Usage usage_of(pid_t pid) {
  const std::string dir = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  Usage u;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::stol(line.substr(6));
  }
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  if (!ec) u.fds = n;
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer resident memory also holds the quarantine of
  // freed blocks, which fills over a long run by design; the allocator's
  // count of live blocks is what a leak would raise.
  if (pid == 0) u.heap_kib = static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#endif
  return u;
}

// One run's samples: after the warm-up, half way and at the end.
struct RunUsage {
  Usage start, middle, end;
  long count = 0;
  double seconds = 0;

  // The larger growth from the start to the middle or the end: of the live
  // heap where it is known, else of resident memory.
  long growth_kib() const {
    const bool heap = start.heap_kib >= 0;
    const long first = heap ? start.heap_kib : start.rss_kib;
    const long to_middle = (heap ? middle.heap_kib : middle.rss_kib) - first;
    const long to_end = (heap ? end.heap_kib : end.rss_kib) - first;
    return to_middle > to_end ? to_middle : to_end;
  }
  void print(const char *what) const {
    std::printf(
        "%s: count=%ld seconds=%.1f per_second=%.0f rss_kib start=%ld middle=%ld end=%ld "
        "fds start=%ld middle=%ld end=%ld",
        what, count, seconds, static_cast<double>(count) / seconds, start.rss_kib, middle.rss_kib,
        end.rss_kib, start.fds, middle.fds, end.fds);
    if (start.heap_kib >= 0) {
      std::printf(" heap_kib start=%ld middle=%ld end=%ld", start.heap_kib, middle.heap_kib,
                  end.heap_kib);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
};

}  // namespace hexra::test
