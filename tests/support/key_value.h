// Numbers out of "key=value" words, as the simulator's `stats`, `timing` and
// tally lines and the stress workers print them.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace hexra::test {

// The number after "key=" where the word starts a line or follows a blank;
// none when there is no such word.
inline std::optional<std::uint64_t> field_of(const std::string &text, const std::string &key) {
  const std::string word = key + "=";
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    if (at != 0 && text[at - 1] != ' ' && text[at - 1] != '\n') continue;
    const std::size_t digits = at + word.size();
    if (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      return std::stoull(text.substr(digits));
    }
  }
  return std::nullopt;
}

// As field_of, but a missing word throws (naming it and the text).
inline std::uint64_t field(const std::string &text, const std::string &key) {
  const std::optional<std::uint64_t> v = field_of(text, key);
  if (!v) throw std::runtime_error("no " + key + " in: " + text);
  return *v;
}

}  // namespace hexra::test
