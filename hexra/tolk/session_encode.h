// The byte strings a signing session is authenticated over. Each is one CBOR
// array written with the library's encoder into a buffer of a fixed size; the
// device MACs the same items in the same order, so these bytes must be exact.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hexra/tolk.h"

namespace hexra::tolk {

inline constexpr std::size_t kUvRequestAuthCap = 192;
inline constexpr std::size_t kUvResponseCap = 192;
inline constexpr std::size_t kEffectivePolicyCap = 96;

// The request-authentication array of a session verification (8 items):
// host_pub (65), iv (16), pin_hash_enc (32), PERMISSION_ASK_SIGN_SESSION,
// the label (label_len bytes of text), requested UV window, requested UP
// policy, requested UP window. Returns the encoder's ok flag; on true
// *out_len is the array's length.
bool encode_uv_request(const std::uint8_t *host_pub, const std::uint8_t *iv,
                       const std::uint8_t *pin_hash_enc, const SessionOptionsT &options,
                       std::size_t label_len, std::uint8_t (&buf)[kUvRequestAuthCap],
                       std::size_t *out_len);

// The response array the device MACs with k_mac (9 items): token_iv,
// token_enc, retries_remaining, session_id, initial_sequence, effective UV
// window, effective UP policy, effective UP window, effective_policy_auth.
bool encode_uv_response(const SessionResponseT &response, std::uint8_t (&buf)[kUvResponseCap],
                        std::size_t *out_len);

// The effective-policy array the device MACs with the UV token (6 items):
// session_id (16), initial_sequence, the label (label_len bytes of text),
// UV window, UP policy, UP window.
bool encode_effective_policy(const std::uint8_t *session_id, std::uint32_t initial_sequence,
                             const char *label, std::size_t label_len, std::uint32_t uv_window,
                             std::uint8_t up_policy, std::uint32_t up_window,
                             std::uint8_t (&buf)[kEffectivePolicyCap], std::size_t *out_len);

}  // namespace hexra::tolk
