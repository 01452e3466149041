// Numbers out of "key=value" words, as the workers and the simulator print them.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

namespace hexra::stress {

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

}  // namespace hexra::stress
