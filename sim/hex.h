#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frame.h"

namespace hexra::sim {

// Pairs of hexadecimal digits (either case), nothing else.
std::optional<Bytes> parseHex(std::string_view text);

// Two lower-case digits a byte, nothing between them.
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace hexra::sim
