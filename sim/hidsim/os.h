// What the library needs of the operating system beyond its connections, one
// file per platform: os_posix.cpp, os_win.cpp.
#pragma once

#include <cstdint>
#include <string_view>

namespace hexra::hidsim {

// Appends text to the file at path (as getenv gives it), created when missing, in one
// write, so lines of several processes do not interleave. Errors are ignored.
void append_to_file(const char *path, std::string_view text);

std::uint64_t process_id();

// Nanoseconds of a clock that only goes forward, comparable between the
// processes of one machine (CLOCK_MONOTONIC on Linux).
std::uint64_t monotonic_ns();

}  // namespace hexra::hidsim
