// The small "key=value" text format of the simulator's files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hexra::sim {

struct KeyValue {
  std::string key;
  std::string value;
};

// One "key=value" per line; the value runs to the end of the line and may hold
// '='. Empty lines and lines starting with '#' are skipped. A line without '='
// makes the whole text invalid.
std::optional<std::vector<KeyValue>> parse_key_values(std::span<const std::uint8_t> text);
std::string format_key_values(std::span<const KeyValue> entries);
const std::string *find_value(std::span<const KeyValue> entries, std::string_view key);

}  // namespace hexra::sim
