/*
 * Builds, splits and checks the statement that ties a DID to one labelled key. binding_message
 * alone defines the signed bytes, and both make_binding and verify_binding call it, so the two
 * sides cannot drift apart. The label is signed but not stored, so a verifier must supply the same
 * one. read_binding only cuts the fields apart; its result proves nothing until verify_binding
 * accepts it.
 */
#include "account_binding.h"

#include <algorithm>

#include "client/hex.h"
#include "ec_keys.h"

namespace hexra::tolk_tool {

using client::parse_hex;
using client::to_hex;

std::optional<Did> parse_did(std::string_view text) {
  if (text.starts_with(kDidPrefix)) text.remove_prefix(kDidPrefix.size());
  // Exactly 32 digits give 16 bytes, so the copy below fills the DID and cannot overrun it.
  if (text.size() != 2 * kDidLen) return std::nullopt;
  auto bytes = parse_hex(text);
  if (!bytes) return std::nullopt;
  Did did{};
  std::copy(bytes->begin(), bytes->end(), did.begin());
  return did;
}

std::string did_text(const Did &did) { return std::string(kDidPrefix) + to_hex(did); }

client::Bytes binding_message(const Did &did, std::uint64_t timestamp_ms, std::string_view label) {
  client::Bytes m;
  // The label goes last because it is the only part of variable length; the others keep fixed
  // offsets and need no separators. A 5-byte label gives 10 + 16 + 8 + 5 = 39 bytes.
  m.reserve(kBindingDomain.size() + kDidLen + 8 + label.size());
  for (char c : kBindingDomain) m.push_back(static_cast<std::uint8_t>(c));
  m.insert(m.end(), did.begin(), did.end());
  for (int shift = 56; shift >= 0; shift -= 8) {
    m.push_back(static_cast<std::uint8_t>(timestamp_ms >> shift));
  }
  m.insert(m.end(), label.begin(), label.end());
  return m;
}

client::Bytes make_binding(const Did &did, std::uint64_t timestamp_ms, std::string_view label,
                           EVP_PKEY *account_key) {
  const client::Bytes message = binding_message(did, timestamp_ms, label);
  // The statement is the signed message without its domain tag and label.
  client::Bytes statement(
      message.begin() + static_cast<std::ptrdiff_t>(kBindingDomain.size()),
      message.begin() + static_cast<std::ptrdiff_t>(kBindingDomain.size() + 24));
  // The signature covers the full message, not the shortened statement. Its 64 raw bytes bring the
  // 24 bytes of DID and timestamp to 88.
  const client::Bytes sig = sign_raw(account_key, message);
  statement.insert(statement.end(), sig.begin(), sig.end());
  return statement;
}

std::optional<BindingStatement> read_binding(client::ByteView user_info) {
  if (user_info.size() < kBindingLen) return std::nullopt;
  BindingStatement s;
  std::copy_n(user_info.begin(), kDidLen, s.did.begin());
  // Reverses the big-endian order of binding_message: each step moves the value up one byte and
  // adds the next, so a field ending in 01 02 gives 258.
  for (std::size_t i = 0; i < 8; ++i) s.timestamp_ms = s.timestamp_ms << 8 | user_info[kDidLen + i];
  s.signature.assign(user_info.begin() + 24,
                     user_info.begin() + static_cast<std::ptrdiff_t>(kBindingLen));
  return s;
}

bool verify_binding(const BindingStatement &statement, std::string_view label,
                    EVP_PKEY *account_public_key) {
  return verify_raw(account_public_key,
                    binding_message(statement.did, statement.timestamp_ms, label),
                    statement.signature);
}

}  // namespace hexra::tolk_tool
