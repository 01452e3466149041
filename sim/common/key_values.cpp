/*
 * Splits text into ordered key and value pairs, writes such pairs back one per line, and looks a
 * value up by key. Order and duplicates are kept, while comments and empty lines are dropped in
 * parsing.
 */
#include "key_values.h"

#include <algorithm>

namespace hexra::sim {

std::optional<std::vector<KeyValue>> parse_key_values(std::span<const std::uint8_t> text) {
  std::string_view rest(reinterpret_cast<const char *>(text.data()), text.size());
  std::vector<KeyValue> entries;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline. It needs its own case because npos + 1 wraps to 0, and
    // substr(0) would return the same line for ever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    auto eq = line.find('=');
    // An empty key, as in "=x", invalidates the text just as a missing '=' does.
    if (eq == std::string_view::npos || eq == 0) {
      return std::nullopt;
    }
    entries.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
  }
  return entries;
}

std::string format_key_values(std::span<const KeyValue> entries) {
  std::string out;
  for (const auto &entry : entries) {
    out += entry.key;
    out += '=';
    out += entry.value;
    out += '\n';
  }
  return out;
}

// The first entry wins when a key is repeated. The pointer refers into entries and is valid only
// while they live unchanged; null means the key is absent.
const std::string *find_value(std::span<const KeyValue> entries, std::string_view key) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [key](const KeyValue &entry) { return entry.key == key; });
  return it == entries.end() ? nullptr : &it->value;
}

}  // namespace hexra::sim
