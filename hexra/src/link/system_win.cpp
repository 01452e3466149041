#include <io.h>

#include <cstdio>

#include "system.h"

namespace hexra::link {

bool stdin_is_terminal() noexcept { return _isatty(_fileno(stdin)) != 0; }

bool utc_time(std::time_t t, std::tm &out) noexcept { return gmtime_s(&out, &t) == 0; }

}  // namespace hexra::link
