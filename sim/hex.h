#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frame.h"

namespace hexra::sim {

// Pairs of hexadecimal digits (either case), nothing else.
std::optional<Bytes> parse_hex(std::string_view text);

// Two lower-case digits a byte, nothing between them.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace hexra::sim
