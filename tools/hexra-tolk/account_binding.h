// The account-binding statement stored at the start of an application key's
// user info (88 bytes, then zero padding to 192):
//
//   offset  size
//        0    16  DID (shown as "did:tevaro:" + 32 lower-case hex digits)
//       16     8  timestamp, milliseconds since the Unix epoch, big-endian
//       24    64  ECDSA P-256/SHA-256 signature r||s by the account key over
//                 "TOLK-BIND1" || DID || timestamp || key label (UTF-8,
//                 no terminator)
//
// The label in the signed message ties the statement to the one key it was
// made for: the same statement copied into another key does not verify.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "client/secure_bytes.h"

namespace hexra::tolk_tool {

inline constexpr std::size_t kDidLen = 16;
inline constexpr std::size_t kBindingLen = 88;
inline constexpr std::string_view kBindingDomain = "TOLK-BIND1";
inline constexpr std::string_view kDidPrefix = "did:tevaro:";

using Did = std::array<std::uint8_t, kDidLen>;

struct BindingStatement {
  Did did{};
  std::uint64_t timestamp_ms = 0;
  client::Bytes signature;  // 64 bytes
};

// 32 hex digits, with or without the "did:tevaro:" prefix; nothing otherwise.
std::optional<Did> parse_did(std::string_view text);
std::string did_text(const Did &did);

client::Bytes binding_message(const Did &did, std::uint64_t timestamp_ms, std::string_view label);

// The 88-byte statement signed with the account key.
client::Bytes make_binding(const Did &did, std::uint64_t timestamp_ms, std::string_view label,
                           EVP_PKEY *account_key);

// The statement at the start of a user-info field; nothing when the field is
// shorter than 88 bytes.
std::optional<BindingStatement> read_binding(client::ByteView user_info);

bool verify_binding(const BindingStatement &statement, std::string_view label,
                    EVP_PKEY *account_public_key);

}  // namespace hexra::tolk_tool
