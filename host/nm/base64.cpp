/*
 * Converts between raw bytes and base64 text, with one alphabet for encoding and a reverse table
 * built from it at compile time for decoding. The encoder sizes its result up front and fills it
 * in place. The decoder gathers six bits per data character and emits three bytes per full group;
 * complete padding ends it early, and a group still open when the text runs out yields nullopt.
 */
#include "base64.h"

#include <array>

namespace hexra::host {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> r{};
  // Zero is the value of 'A', so characters outside the alphabet need a mark of their own.
  r.fill(-1);
  for (int i = 0; i < 64; ++i) {
    r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return r;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char *o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {  // the trailing '=' are in place already
    unsigned v = unsigned{bytes[i]} << 16;
    if (rest == 2) v |= unsigned{bytes[i + 1]} << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad_pos = 0, pads = 0, acc = 0;
  for (char ch : text) {
    if (ch == '=') {
      // Padding counts only once at least two data characters of a group are in.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        if (quad_pos == 2) {
          // Two characters carry 12 bits, the low 4 being filler: "QQ==" gathers 16 * 64 + 16 =
          // 1040, and 1040 >> 4 is 65, 'A'.
          out.push_back(static_cast<std::uint8_t>(acc >> 4));
        } else {
          out.push_back(static_cast<std::uint8_t>(acc >> 10));
          out.push_back(static_cast<std::uint8_t>(acc >> 2));
        }
        return out;
      }
      continue;
    }
    const int v = kReverse[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++quad_pos == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      quad_pos = 0;
      acc = 0;
    }
    // A data character after a lone '=' starts the padding count over.
    pads = 0;
  }
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace hexra::host
