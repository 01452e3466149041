// A service of the C library that differs by platform (system_posix.cpp,
// system_win.cpp).
#pragma once

namespace hexra::link {

// Whether standard input is a terminal a person can answer a prompt on.
bool stdin_is_terminal() noexcept;

}  // namespace hexra::link
