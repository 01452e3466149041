/*
 * Turns a numeric device status into the short name used in error messages, by searching one
 * constant table in order and falling back to hexadecimal for codes it does not list.
 */
#include "client/tolk_error.h"

#include <array>
#include <utility>

#include "client/text.h"

namespace hexra::client {
namespace {

// The size must be raised with every added entry, or the table no longer compiles. Codes 19 to 112
// are not listed.
constexpr std::array<std::pair<std::uint32_t, const char *>, 35> kStatusNames{{
    {0, "OK"},
    {1, "NOT_PROVISIONED"},
    {2, "UP_REQUIRED"},
    {3, "UV_REQUIRED"},
    {4, "UV_LOCKED"},
    {5, "UV_NOT_SET"},
    {6, "ASK_NOT_FOUND"},
    {7, "ASK_DISABLED"},
    {8, "ASK_EXISTS"},
    {9, "CERT_INVALID"},
    {10, "CERT_SLOT_USED"},
    {11, "STORAGE_FULL"},
    {12, "INVALID_PARAM"},
    {13, "USER_ACTION_TIMEOUT"},
    {14, "UV_ALREADY_SET"},
    {15, "SESSION_EXPIRED"},
    {16, "SESSION_SEQUENCE"},
    {17, "CERT_LOCKED"},
    {18, "CHAIN_INCOMPLETE"},
    {113, "DEV_INTERNAL_KDF_HMAC"},
    {114, "DEV_INTERNAL_PIN_AES"},
    {115, "DEV_INTERNAL_TOKEN_RNG"},
    {116, "DEV_INTERNAL_TOKEN_AES"},
    {117, "DEV_INTERNAL_SESSION_ID_RNG"},
    {118, "DEV_INTERNAL_RESPONSE_AUTH"},
    {119, "DEV_INTERNAL_CONFIG_READ"},
    {120, "DEV_INTERNAL_UV_FALLBACK"},
    {121, "DEV_KDF_CURVE"},
    {122, "DEV_KDF_ECDH"},
    {123, "DEV_KDF_EXTRACT_HMAC"},
    {124, "DEV_KDF_ENC_HMAC"},
    {125, "DEV_KDF_MAC_HMAC"},
    {126, "DEV_REQUEST_ENCODE"},
    {127, "INTERNAL"},
    {128, "DEV_REQUEST_HMAC"},
}};

}  // namespace

std::string status_name(std::uint32_t code) {
  for (const auto &[value, name] : kStatusNames) {
    if (value == code) return name;
  }
  // Unlisted codes stay readable: 19 gives "0x13", and the preset 255 gives "0xff".
  return hex_u32(code, 2);
}

}  // namespace hexra::client
