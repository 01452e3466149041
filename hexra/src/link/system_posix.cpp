#include <unistd.h>

#include "system.h"

namespace hexra::link {

bool stdin_is_terminal() noexcept { return isatty(STDIN_FILENO) != 0; }

bool utc_time(std::time_t t, std::tm &out) noexcept { return gmtime_r(&t, &out) != nullptr; }

}  // namespace hexra::link
