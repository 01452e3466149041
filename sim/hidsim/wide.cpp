/*
 * Converts between UTF-8 and wchar_t strings by way of UTF-32 code points. Surrogate pairs are
 * made and joined only where wchar_t has 2 bytes; elsewhere each code point is one wchar_t.
 */
#include "wide.h"

#include "common/utf8.h"

namespace hexra::hidsim {

// wchar_t strings are UTF-32 where wchar_t has 4 bytes (Linux) and UTF-16
// where it has 2 (Windows).
static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2, "wchar_t is UTF-32 or UTF-16");
constexpr bool kUtf16 = sizeof(wchar_t) == 2;

std::optional<std::wstring> wide_from_utf8(std::string_view text) {
  auto chars = sim::decode_utf8(text);
  if (!chars) {
    return std::nullopt;
  }
  std::wstring out;
  out.reserve(chars->size());
  for (char32_t c : *chars) {
    if (kUtf16 && c > 0xFFFF) {
      // U+1F600 leaves bits 0xF600: the upper ten give 0xD83D, the lower ten 0xDE00.
      const char32_t bits = c - 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (bits >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (bits & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// A UTF-16 surrogate without its partner becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text) {
  std::u32string chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<char32_t>(text[i]);
    if (kUtf16 && c >= 0xD800 && c <= 0xDFFF) {
      // At the end of the text low is 0, which fails the range test below, so nothing is read past
      // the end.
      const auto low = i + 1 < text.size() ? static_cast<char32_t>(text[i + 1]) : char32_t{0};
      if (c <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        // The low half is already part of c and must not be visited again.
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    chars.push_back(c);
  }
  return sim::encode_utf8(chars);
}

}  // namespace hexra::hidsim
