// When HEXRA_SIM_TRACE names a file, each traced call appends one line to it
// (tests use it to see which opens and enumerations a library made).
#pragma once

#include <string_view>

namespace hexra::hidsim {

void trace(std::string_view line);

}  // namespace hexra::hidsim
