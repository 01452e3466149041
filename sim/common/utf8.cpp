/*
 * Converts between UTF-8 bytes and code points. Decoding classifies a lead byte to learn the
 * sequence length, folds in six bits per continuation byte, then range-checks the result; the
 * first bad sequence makes the whole call return nothing instead of a partial string. Encoding
 * picks one to four bytes by magnitude and has no failure result.
 */
#include "utf8.h"

namespace hexra::sim {

namespace {

struct Lead {
  std::size_t length;
  char32_t bits;
  // Smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and so is
  // overlong.
  char32_t minimum;
};

std::optional<Lead> lead_byte(unsigned char byte) {
  if (byte < 0x80) {
    return Lead{1, byte, 0};
  }
  if ((byte & 0xE0u) == 0xC0u) {
    return Lead{2, static_cast<char32_t>(byte & 0x1Fu), 0x80};
  }
  if ((byte & 0xF0u) == 0xE0u) {
    return Lead{3, static_cast<char32_t>(byte & 0x0Fu), 0x800};
  }
  if ((byte & 0xF8u) == 0xF0u) {
    return Lead{4, static_cast<char32_t>(byte & 0x07u), 0x10000};
  }
  // Continuation bytes (0x80-0xBF) and 0xF8-0xFF cannot start a sequence.
  return std::nullopt;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = lead_byte(static_cast<unsigned char>(text[i]));
    // Checking the length here keeps text[i + k] below in bounds.
    if (!lead || i + lead->length > text.size()) {
      return std::nullopt;
    }
    char32_t cp = lead->bits;
    for (std::size_t k = 1; k < lead->length; ++k) {
      auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0u) != 0x80u) {
        return std::nullopt;
      }
      // E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = static_cast<char32_t>((cp << 6) | (byte & 0x3Fu));
    }
    if (cp < lead->minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += lead->length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits & 0xFFu)); };
  for (char32_t cp : text) {
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0u | (cp >> 6));
      put(0x80u | (cp & 0x3Fu));
    } else if (cp < 0x10000) {
      put(0xE0u | (cp >> 12));
      put(0x80u | ((cp >> 6) & 0x3Fu));
      put(0x80u | (cp & 0x3Fu));
    } else {
      put(0xF0u | (cp >> 18));
      put(0x80u | ((cp >> 12) & 0x3Fu));
      put(0x80u | ((cp >> 6) & 0x3Fu));
      put(0x80u | (cp & 0x3Fu));
    }
  }
  return out;
}

}  // namespace hexra::sim
