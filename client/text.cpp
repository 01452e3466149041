/*
 * Fills message templates, renders numbers and wide text, and checks UTF-8, with no state shared
 * between the functions. Surrogates and values above U+10FFFF are replaced when encoding and
 * refused when checking.
 */
#include "client/text.h"

#include <cstdio>

namespace hexra::client {

std::string fill(std::string_view tmpl, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c == '%' && i + 1 < tmpl.size()) {
      const char k = tmpl[i + 1];
      if (k == '%') {
        out += '%';
        ++i;
        continue;
      }
      // With the arguments used up, a placeholder is copied as it stands; surplus arguments are
      // ignored.
      if ((k == 's' || k == 'd' || k == 'u') && next != args.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  std::string out;
  for (wchar_t wc : text) {
    auto cp = static_cast<std::uint32_t>(wc);
    // Where wchar_t is signed, a negative value becomes a huge one here and is replaced too.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00E9 gives 0xC3 (0xC0 | 3), then 0xA9 (0x80 | 0x29).
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string hex_u32(std::uint32_t value, int digits) {
  char buf[16];
  // The width is a minimum: 0x1f with 4 digits gives "0x001f", while larger values keep all their
  // digits.
  std::snprintf(buf, sizeof buf, "0x%0*x", digits, static_cast<unsigned>(value));
  return buf;
}

bool is_strict_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
      min = 0x10000;
    } else
      return false;
    // Must precede the loop, which reads up to s[i + len - 1].
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace hexra::client
