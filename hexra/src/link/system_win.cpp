/*
 * Answers from the C runtime's _isatty on the descriptor behind stdin.
 */
#include <io.h>

#include <cstdio>

#include "system.h"

namespace hexra::link {

bool stdin_is_terminal() noexcept { return _isatty(_fileno(stdin)) != 0; }

}  // namespace hexra::link
