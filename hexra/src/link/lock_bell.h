// The bell of a device's waiting line: a process that lets the device lock go
// while others wait in line rings it, and the waiters' 50 ms pauses end at
// once, so the device passes to the next in line without an idle pause. The
// ring is a change of the line file's times, heard through the file system's
// change notification; where that cannot be had, a pause simply runs its full
// length, as without a bell.
#pragma once

namespace hexra::link {

// Rings the bell of the line file `line` when anyone waits in it.
void ring(int line) noexcept;

class Bell {
 public:
  // Listens on the open line file `line`.
  explicit Bell(int line) noexcept;
  ~Bell();
  Bell(const Bell &) = delete;
  Bell &operator=(const Bell &) = delete;

  // Pauses `ms` milliseconds or until the bell rings (a signal does not end
  // the pause). Returns the milliseconds the pause took: `ms` when it ran
  // out, fewer (at least 1) when rung.
  long pause(long ms) noexcept;

 private:
  int fd_ = -1;  // negative: no bell, pauses run their full length
};

}  // namespace hexra::link
