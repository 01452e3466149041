#pragma once

#include <optional>
#include <string_view>

#include "frame.h"

namespace hexra::sim {

// Pairs of hexadecimal digits (either case), nothing else.
std::optional<Bytes> parseHex(std::string_view text);

}  // namespace hexra::sim
