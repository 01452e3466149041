// Number parsing shared by the simulator and its hidapi library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hexra::sim {

// Parses a whole decimal number, or a hexadecimal one written with a 0x prefix.
// Returns nothing for an empty text, stray characters or a value above max.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Four upper-case hexadecimal digits, as USB ids are shown everywhere.
std::string hex4(std::uint16_t value);

}  // namespace hexra::sim
