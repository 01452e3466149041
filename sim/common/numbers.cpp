/*
 * Reads unsigned numbers strictly, with the whole text having to be the number, and formats 16-bit
 * values as hexadecimal.
 */
#include "numbers.h"

#include <charconv>
#include <cstdio>

namespace hexra::sim {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  int base = 10;
  // A bare "0x" is too short for this branch; it is read as decimal, stops at the 'x' and is
  // rejected below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  // Covers, in turn, no digits or 64-bit overflow, trailing characters, and the caller's limit.
  if (ec != std::errc{} || ptr != end || value > max) {
    return std::nullopt;
  }
  return value;
}

std::string hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

}  // namespace hexra::sim
