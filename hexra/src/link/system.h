// Small services of the C library that differ by platform (system_posix.cpp,
// system_win.cpp).
#pragma once

#include <ctime>

namespace hexra::link {

// Whether standard input is a terminal a person can answer a prompt on.
bool stdin_is_terminal() noexcept;

// `t` as UTC calendar time in `out`, thread-safe; false when it does not convert.
bool utc_time(std::time_t t, std::tm &out) noexcept;

}  // namespace hexra::link
