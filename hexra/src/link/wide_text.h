// Windows' UTF-16 wide text from the narrow text the C runtime hands out
// (getenv and friends: the process's ANSI code page). wide_text_win.cpp.
#pragma once

#include <string>

namespace hexra::link {

// Empty when `text` does not convert.
std::wstring narrow_to_wide(const char *text);

}  // namespace hexra::link
