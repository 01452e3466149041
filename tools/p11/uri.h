// PKCS#11 URIs (RFC 7512) for tokens and objects, as applications that take
// them (p11-kit, GnuTLS, the OpenSSL engine) parse them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hexra::p11 {

// A path attribute value: unreserved characters (letters, digits, "-._~")
// stay, every other byte becomes %XX (upper-case hex).
std::string uri_encode(std::string_view value);
// Every byte as %XX, as object ids are written.
std::string uri_encode_all(const std::vector<std::uint8_t> &bytes);

// A blank-padded fixed-width CK_UTF8CHAR field without its trailing blanks.
std::string trim_padded(const unsigned char *field, std::size_t width);

struct TokenId {
  std::string label, manufacturer, serial, model;
};

// pkcs11:token=...;manufacturer=...;serial=...;model=...
std::string token_uri(const TokenId &token);

// The token's URI followed by object, id and type; an empty label or id is
// left out, as is an empty type (a class without a URI type).
std::string object_uri(const TokenId &token, const std::string &label,
                       const std::vector<std::uint8_t> &id, std::string_view type);

}  // namespace hexra::p11
