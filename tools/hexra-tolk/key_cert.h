// The application-key certificate: a CBOR map (the body) followed by a
// 64-byte signature r||s by the device identity key over "TOLK-AC1" || body.
// Body keys used here: 1 label (text), 3 public key (65-byte point), 6 user
// info (192 bytes, optional).
#pragma once

#include <optional>
#include <string>

#include "client/secure_bytes.h"

namespace hexra::tolk_tool {

struct KeyCert {
  client::Bytes body;
  client::Bytes signature;  // 64 bytes
  std::optional<std::string> label;
  client::Bytes public_key;                // body key 3
  std::optional<client::Bytes> user_info;  // body key 6
};

// Splits and decodes a certificate. VerifyError when it is too short to
// split, the body is no CBOR map of the expected kinds, or key 3 is missing.
KeyCert parse_key_cert(client::ByteView certificate);

// The signed message: "TOLK-AC1" || body.
client::Bytes key_cert_message(const KeyCert &cert);

// Whether the signature verifies under the DIK's 65-byte public key.
bool verify_key_cert(const KeyCert &cert, client::ByteView dik_public_key);

}  // namespace hexra::tolk_tool
