#include <io.h>
#include <windows.h>

#include <algorithm>
#include <thread>

#include "pipe_io.h"

namespace hexra::host {

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool write_all(HANDLE h, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD done = 0;
    if (WriteFile(h, bytes.data(), want, &done, nullptr) == 0 || done == 0) return false;
    bytes = bytes.subspan(done);
  }
  return true;
}

}  // namespace

std::size_t read_some(int fd, std::uint8_t *bytes, std::size_t size) {
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  // A pipe whose writer has gone reports ERROR_BROKEN_PIPE: the end of input.
  if (ReadFile(handle_of(fd), bytes, want, &done, nullptr) == 0) return 0;
  return done;
}

bool write_both(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  // One write when both fit a small buffer (the usual reply), else two.
  constexpr std::size_t kJoined = 4096;
  if (first.size() + second.size() <= kJoined) {
    std::uint8_t joined[kJoined];
    std::copy(first.begin(), first.end(), joined);
    std::copy(second.begin(), second.end(), joined + first.size());
    return write_all(h, {joined, first.size() + second.size()});
  }
  return write_all(h, first) && write_all(h, second);
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return true;
  if (GetFileType(h) != FILE_TYPE_PIPE) {
    // A file is always readable; a console handle is signalled on input.
    if (GetFileType(h) != FILE_TYPE_CHAR) return true;
    return WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) != WAIT_TIMEOUT;
  }
  // Anonymous pipes cannot be waited on: look every few milliseconds.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    DWORD available = 0;
    if (PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) == 0 || available > 0)
      return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace hexra::host
