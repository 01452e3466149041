// Confirmation of irreversible operations.
#pragma once

#include <string>

namespace hexra::tolk_tool {

// Returns when `yes` is set or the user types YES on the terminal. Without a
// terminal: UsageError (pass --yes); any other answer: ToolFailure.
void confirm(const std::string &warning, bool yes);

}  // namespace hexra::tolk_tool
