/*
 * Answers from isatty on descriptor 0, which returns 1 for a terminal.
 */
#include <unistd.h>

#include "system.h"

namespace hexra::link {

bool stdin_is_terminal() noexcept { return isatty(STDIN_FILENO) != 0; }

}  // namespace hexra::link
