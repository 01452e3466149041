// The host's byte I/O on its standard input and output (pipes from the
// browser, or files and terminals in tests), by C runtime descriptor:
// pipe_io_posix.cpp (read, writev, poll) and pipe_io_win.cpp (the
// descriptors' system handles: ReadFile, WriteFile, PeekNamedPipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hexra::host {

// Up to `size` bytes as they arrive; 0 at the end of input or on a failure.
std::size_t read_some(int fd, std::uint8_t *bytes, std::size_t size);

// Writes both pieces whole, in one system call where the output takes them
// at once. False when the output is closed or the write fails.
bool write_both(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

// Waits up to `timeout` for input: true when a read would not block (bytes,
// the end of input or a failure), false when the time ran out.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

}  // namespace hexra::host
