// The application-key certificate, read and checked the one way the host and
// the tools share: a CBOR map (the body) followed by a 64-byte signature r‖s
// by the device identity key over "TOLK-AC1" ‖ body.
//
// Body keys read here: 1 label (text), 3 public key (a 65-byte byte string,
// required), 6 user info (byte string, optional; an account binding starts
// with the 16-byte DID). Other keys are skipped. Keys are unsigned integers;
// the body's CBOR is the subset of cbor_reader.h, nested at most four deep.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "client/secure_bytes.h"

namespace hexra::client {

// A certificate that cannot be split or decoded; its text starts with
// "key certificate: ".
class KeyCertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct KeyCertificate {
  Bytes body;
  Bytes signature;                   // 64 bytes
  std::optional<std::string> label;  // body key 1
  Bytes public_key;                  // body key 3: 65-byte uncompressed P-256 point
  std::optional<Bytes> user_info;    // body key 6
};

inline constexpr std::size_t kDidLen = 16;
inline constexpr std::size_t kBindingLen = 88;  // DID 16, timestamp 8, signature 64

// Splits and decodes a certificate; KeyCertError when it is too short to
// split, the body is no map of the kinds above, or key 3 is missing.
KeyCertificate parse_key_certificate(ByteView certificate);

// The signed message: "TOLK-AC1" ‖ body.
Bytes key_certificate_message(const KeyCertificate &cert);

// Whether the signature verifies under the device identity key's 65-byte
// point; false also when those bytes are no P-256 point.
bool key_certificate_verifies(const KeyCertificate &cert, ByteView dik_public_key);

// "did:tevaro:" and the DID's 32 lower-case hexadecimal digits.
std::string did_text(ByteView did);

// The DID bound into the key: the first 16 bytes of user info that holds a
// whole binding statement (88 bytes or more); nothing otherwise.
std::optional<std::string> bound_did(const KeyCertificate &cert);

}  // namespace hexra::client
