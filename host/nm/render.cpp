#include "render.h"

#include <cstdio>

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
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::string: return quote_literal(value.get_ref<const std::string &>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto &item : value) {
        if (!first) out += ", ";
        first = false;
        out += render(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto &[key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_literal(key);
        out += ": ";
        out += render(item);
      }
      return out + "}";
    }
    default: return value.dump();
  }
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

Json redact_pin(const Json &request) {
  if (!request.is_object() || !request.contains("pin")) return request;
  // Built key by key, so the PIN is never copied.
  Json out = Json::object();
  for (const auto &[key, value] : request.items()) {
    out[key] = key == "pin" ? Json("<redacted>") : value;
  }
  return out;
}

}  // namespace hexra::host
