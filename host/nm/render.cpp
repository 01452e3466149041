#include "render.h"

#include <cstdio>
#include <vector>

namespace hexra::host {
namespace {

constexpr std::size_t kLongValue = 200;
constexpr std::size_t kShownChars = 40;

// The first `n` characters of UTF-8 text.
std::string_view first_chars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < utf8.size() && seen < n; ++seen) {
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0u) == 0x80u) ++i;
  }
  return utf8.substr(0, i);
}

constexpr std::string_view kPinKey = "pin";
constexpr std::string_view kRedacted = "'<redacted>'";

// Writes a scalar, or the opening bracket of a container (and the closing one
// too when it is empty). True when a non-empty container was opened.
bool open_value(const Json &value, std::string &out) {
  switch (value.type()) {
    case Json::value_t::null: out += "None"; return false;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return false;
    case Json::value_t::string: out += quote_literal(value.get_ref<const std::string &>()); return false;
    case Json::value_t::array:
    case Json::value_t::object:
      out += value.is_array() ? '[' : '{';
      if (!value.empty()) return true;
      out += value.is_array() ? ']' : '}';
      return false;
    default: out += value.dump(); return false;  // numbers
  }
}

}  // namespace

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) ++n;
  }
  return n;
}

std::string quote_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch == quote) {
          out += '\\';
          out += ch;
        } else if (c < 0x20 || c == 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += quote;
  return out;
}


std::string render(const Json &value) {
  // One entry per open container: the container and its next item.
  struct Level {
    const Json *container;
    Json::const_iterator next;
  };
  std::vector<Level> open;
  std::string out;
  if (open_value(value, out)) open.push_back({&value, value.cbegin()});
  while (!open.empty()) {
    Level &level = open.back();
    const Json &container = *level.container;
    if (level.next == container.cend()) {
      out += container.is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (level.next != container.cbegin()) out += ", ";
    const Json::const_iterator item = level.next++;
    if (container.is_object()) {
      out += quote_literal(item.key());
      out += ": ";
      if (item.key() == kPinKey) {
        out += kRedacted;
        continue;
      }
    }
    if (open_value(*item, out)) open.push_back({&*item, item->cbegin()});  // `level` is stale now
  }
  return out;
}

Json truncate_long(const Json &message) {
  if (!message.is_object()) return message;
  Json out = message;
  for (auto &[key, value] : out.items()) {
    if (!value.is_string()) continue;
    const auto &text = value.get_ref<const std::string &>();
    const std::size_t n = char_count(text);
    if (n <= kLongValue) continue;
    value = "<" + std::to_string(n) + " chars, starts " +
            quote_literal(first_chars(text, kShownChars)) + "...>";
  }
  return out;
}

}  // namespace hexra::host
