#include "wide.h"

#include "common/utf8.h"

namespace hexra::hidsim {

static_assert(sizeof(wchar_t) == sizeof(char32_t), "wchar_t holds one code point");

std::optional<std::wstring> wide_from_utf8(std::string_view text) {
  auto chars = sim::decode_utf8(text);
  if (!chars) {
    return std::nullopt;
  }
  std::wstring out;
  out.reserve(chars->size());
  for (char32_t c : *chars) {
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  std::u32string chars;
  chars.reserve(text.size());
  for (wchar_t c : text) {
    chars.push_back(static_cast<char32_t>(c));
  }
  return sim::encode_utf8(chars);
}

}  // namespace hexra::hidsim
