/*
 * Renders JSON as one text for the log, with None, True and False for the literals and quoted,
 * escaped strings. A single walk over the value serves both the full and the shortened form and
 * replaces whatever stands under the key "pin" at any depth. Shortening touches only strings
 * directly inside a top-level object. truncate_long applies the same length rule but returns a
 * JSON copy instead of text.
 */
#include "render.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace hexra::host {
namespace {

constexpr std::size_t kLongValue = 200;
constexpr std::size_t kShownChars = 40;

// The first `n` characters of UTF-8 text.
std::string_view first_chars(std::string_view utf8, std::size_t n) {
  // Each step takes one byte and the continuation bytes (10xxxxxx) after it, so a multi-byte
  // character is not cut in half.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < utf8.size() && seen < n; ++seen) {
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0u) == 0x80u) ++i;
  }
  return utf8.substr(0, i);
}

// The log's stand-in for a long top-level string, or nothing to keep it.
std::optional<std::string> shortened(const std::string &text) {
  const std::size_t n = char_count(text);
  // Characters count here, not bytes: 200 are kept whole, 201 are replaced.
  if (n <= kLongValue) return std::nullopt;
  return "<" + std::to_string(n) + " chars, starts " +
         quote_literal(first_chars(text, kShownChars)) + "...>";
}

constexpr std::string_view kPinKey = "pin";
constexpr std::string_view kRedacted = "'<redacted>'";

// Writes a scalar, or the opening bracket of a container (and the closing one
// too when it is empty). True when a non-empty container was opened.
bool open_value(const Json &value, std::string &out) {
  switch (value.type()) {
    case Json::value_t::null: out += "None"; return false;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return false;
    case Json::value_t::string:
      out += quote_literal(value.get_ref<const std::string &>());
      return false;
    case Json::value_t::array:
    case Json::value_t::object:
      out += value.is_array() ? '[' : '{';
      // An empty container is closed right here, so the caller has no level to open for it.
      if (!value.empty()) return true;
      out += value.is_array() ? ']' : '}';
      return false;
    default: out += value.dump(); return false;  // numbers
  }
}

}  // namespace

// Counts the bytes that are not continuation bytes: "é" is C3 A9 and counts as 1.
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
  // Single quotes unless the text holds a single quote and no double one: it's becomes "it's"
  // without escaping. With both kinds present, the single quotes inside are escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  const auto plain = [quote](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass as they are, so UTF-8 text stays readable. The unsigned cast
    // matters, since as a signed char they would be negative and count as controls.
    return c >= 0x20 && c != 0x7F && ch != '\\' && ch != quote;
  };
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text, i, run - i);  // characters kept as they are, in one piece
    if (run == text.size()) break;
    const char ch = text[run];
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
        } else {
          // Room for a backslash, 'x', two hex digits and the terminating zero.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
    i = run + 1;
  }
  out += quote;
  return out;
}

namespace {

// Walks the value with its own stack instead of recursion, so deeply nested input grows a vector
// and not the call stack.
std::string render_value(const Json &value, bool shorten_top_level) {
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
    // Advanced before anything is pushed: push_back below may move the vector's storage and leave
    // `level` dangling.
    const Json::const_iterator item = level.next++;
    if (container.is_object()) {
      out += quote_literal(item.key());
      out += ": ";
      // Comes before the shortening, which would otherwise show the first 40 characters of a very
      // long PIN. The value's type does not matter, so a number or a whole container is replaced
      // too.
      if (item.key() == kPinKey) {
        out += kRedacted;
        continue;
      }
      // One open level means the item sits directly in the outermost container; strings nested
      // deeper are written in full.
      if (shorten_top_level && open.size() == 1 && item->is_string()) {
        if (auto stand_in = shortened(item->get_ref<const std::string &>())) {
          out += quote_literal(*stand_in);
          continue;
        }
      }
    }
    if (open_value(*item, out)) open.push_back({&*item, item->cbegin()});  // `level` is stale now
  }
  return out;
}

}  // namespace

std::string render(const Json &value) { return render_value(value, false); }

std::string render_shortened(const Json &message) {
  // A top-level array or scalar is rendered in full, as render() does.
  return render_value(message, message.is_object());
}

Json truncate_long(const Json &message) {
  if (!message.is_object()) return message;
  // Works on a copy, so the caller's message keeps its full strings.
  Json out = message;
  for (auto &[key, value] : out.items()) {
    if (!value.is_string()) continue;
    if (auto stand_in = shortened(value.get_ref<const std::string &>())) {
      value = std::move(*stand_in);
    }
  }
  return out;
}

}  // namespace hexra::host
