// Independent checks of what the signing host returns, with OpenSSL only:
// signatures over evidence, the evidence's fields, the key certificate
// against the device identity key in the device certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hexra::demo {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// ECDSA P-256/SHA-256, raw r‖s signature, 65-byte uncompressed public key.
bool ecdsa_verify(View pub65, View message, View sig64);

struct Evidence {
  std::uint8_t auth_mode = 0, up_policy = 0;
  Bytes session_id;
  std::uint32_t sequence = 0, uv_age_ms = 0, uv_window_ms = 0, up_age_ms = 0, up_window_ms = 0,
                sign_counter = 0;
  Bytes ask_pub_hash, payload_hash, payload_info;
};

// Decodes an evidence v3 record ("TOLK-EV3", big-endian fields); nullopt when
// it is not one.
std::optional<Evidence> decode_evidence(View record);

// The public key of the first certificate of a PEM chain (the device's own
// certificate, whose key is the device identity key).
std::optional<Bytes> leaf_public_key(const std::string &chain_pem);

// The key certificate is body ‖ r‖s; the signature by `dik_pub` covers
// "TOLK-AC1" ‖ body and the body carries `ask_pub` under key 3.
bool verify_key_certificate(View dik_pub, View certificate, View ask_pub);

Bytes sha256(View data);
std::string hex(View data);

}  // namespace hexra::demo
