/*
 * Builds PKCS#11 URIs from a token's description and an object's label, id and type. Text values
 * are percent-encoded one by one before they are joined, so a ';' or '=' inside a label cannot be
 * taken for a separator. trim_padded prepares the fixed-width token fields beforehand.
 */
#include "uri.h"

namespace hexra::p11 {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The high four bits pick the first digit and the low four the second: 0x2F becomes "%2F".
void append_escaped(std::string &out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string uri_encode(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative. UTF-8 text is
    // escaped byte by byte, so "é" becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string uri_encode_all(const std::vector<std::uint8_t> &bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) append_escaped(out, b);
  return out;
}

// The field need not end in a terminator, so the width bounds the scan. Blanks inside the text
// stay, and a field of nothing but blanks gives an empty string.
std::string trim_padded(const unsigned char *field, std::size_t width) {
  std::size_t n = width;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  return std::string(reinterpret_cast<const char *>(field), n);
}

std::string token_uri(const TokenId &token) {
  return "pkcs11:token=" + uri_encode(token.label) +
         ";manufacturer=" + uri_encode(token.manufacturer) + ";serial=" + uri_encode(token.serial) +
         ";model=" + uri_encode(token.model);
}

std::string object_uri(const TokenId &token, const std::string &label,
                       const std::vector<std::uint8_t> &id, std::string_view type) {
  std::string uri = token_uri(token);
  if (!label.empty()) uri += ";object=" + uri_encode(label);
  // The id is binary, so each byte is escaped even if it is a letter or digit: {0x01, 0x41} gives
  // ";id=%01%41".
  if (!id.empty()) uri += ";id=" + uri_encode_all(id);
  if (!type.empty()) uri += ";type=" + std::string(type);
  return uri;
}

}  // namespace hexra::p11
