// The waiting line beside a device's lock file ("/tmp/hexra-<name>.queue"):
// a process that finds the device locked takes a place at the end of the
// line, and only the process first in line tries the lock, so the one that
// has waited longest gets the device next and nobody waits out the limit
// while the device keeps answering others. A process that just released the
// device and wants it again queues behind those already waiting.
//
// The lock file keeps its exclusive lock: a program that knows nothing of
// the line is still excluded, it only does not wait its turn. Places are
// records of 16 bytes (process id, a number telling apart the waits of one
// process, the time the wait began on the monotonic clock), changed under a
// lock of the line's own file that is held only while a record is read or
// written. A place whose process is gone, or older than any wait may last,
// is dropped by the next one who looks.
#pragma once

#include <cstdint>

namespace hexra::link {

struct Place {
  std::int32_t pid = 0;
  std::uint32_t wait = 0;      // tells apart waits of one process
  std::uint64_t since_ns = 0;  // CLOCK_MONOTONIC
};

// The line's file for the lock file `lock_path` (its ".lock" becomes
// ".queue"), opened read-write and created for every user (mode 0666); -1
// when it cannot be had, and the lock is then taken as before, without a
// line.
int open_line(const char *lock_path) noexcept;

// A new place for this process's wait, not yet in the line.
Place new_place() noexcept;

// Nobody waits (read without the line's lock: a place being taken at this
// very moment may be missed, and its owner then waits one turn more).
bool line_empty(int line) noexcept;

// Whether `me` may try the lock now: the line is empty, or `me` is first in
// it. With `join`, `me` takes a place at the end when it has none.
bool my_turn(int line, const Place &me, bool join) noexcept;

// Takes `me` out of the line (it got the lock, or gave up).
void leave_line(int line, const Place &me) noexcept;

}  // namespace hexra::link
