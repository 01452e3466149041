// The host side of the encrypted user-verification channel: each operation
// agrees a fresh key with the device (its ephemeral P-256 key, one of ours,
// ECDH) and sends the PIN's SHA-256 hash AES-256-CBC-encrypted under it.
//
// Failures: TolkErrors of the device commands pass through unchanged;
// argument errors are std::invalid_argument; a failure of the channel's own
// cryptography (a device key that is not a P-256 point included) is a
// ChannelError. Nothing is retried and nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/channel_crypto.h"
#include "client/tolk_device.h"

namespace hexra::client {

// Verifies the PIN once (single-shot verification under a fresh key
// agreement) and returns the device's plaintext UV token, for one direct
// command such as ask_sign. Opens no signing session.
SecureBytes uv_token_for_pin(TolkDevice &dev, std::string_view pin);

// A policy-authenticated signing session for ask_sign_session. The windows
// are milliseconds and must fit 32 bits; a non-zero UP window needs the
// CACHED policy.
SignSession open_signing_session(TolkDevice &dev, std::string_view pin, std::string_view label,
                                 std::uint8_t up_policy = UP_POLICY_DEFAULT,
                                 std::int64_t uv_window_ms = 0, std::int64_t up_window_ms = 0);

// Sets the first PIN.
void auth_setup(TolkDevice &dev, std::string_view new_pin);

// Proves the old PIN and sets the new one, both under one key agreement.
void auth_update(TolkDevice &dev, std::string_view old_pin, std::string_view new_pin);

}  // namespace hexra::client
