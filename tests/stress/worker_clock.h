// The bookkeeping every stress worker shares: a deadline, the longest single
// wait for the device, and the one summary line the test reads back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace hexra::stress {

using Clock = std::chrono::steady_clock;

class WorkerClock {
 public:
  // `pause_ms` (may be null): the time the process spends between two
  // operations, away from the device.
  WorkerClock(const char *seconds, const char *pause_ms)
      : until_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::atof(seconds)))),
        pause_(pause_ms ? std::atol(pause_ms) : 0) {}

  bool running() const { return Clock::now() < until_; }

  // Times one wait for the device (for a one-shot call: the whole call, the
  // wait for the lock included).
  template <typename Body>
  auto timed(Body &&body) {
    const auto start = Clock::now();
    auto result = body();
    longest_ = std::max(longest_, Clock::now() - start);
    return result;
  }

  void done() {
    ++ops_;
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  }
  unsigned long ops() const { return ops_; }

  // "ops=N longest_wait_ms=W" on standard output.
  void report() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count();
    std::printf("ops=%lu longest_wait_ms=%lld\n", ops_, static_cast<long long>(ms));
  }

 private:
  Clock::time_point until_;
  std::chrono::milliseconds pause_;
  Clock::duration longest_{};
  unsigned long ops_ = 0;
};

// A byte pattern that differs per process and per iteration.
inline unsigned char pattern(unsigned pid, unsigned long iteration, std::size_t i) {
  return static_cast<unsigned char>((pid * 131u) ^ (iteration * 29u) ^ (i * 7u) ^ (i >> 8));
}

}  // namespace hexra::stress
