// Pieces of user verification shared by the single-shot commands (uv.cpp)
// and signing sessions (session.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "features/tolk/machine.h"

namespace hexra::sim::tolk {

// The key-agreement key, if one is held for this use (a verification or
// set-up: for_update false; the AUTH_UPDATE after a verification: true).
// INVALID_PARAM otherwise.
const Agreement &require_agreement(Engine &engine, bool for_update);
// ECDH x-coordinate with the host's key; INVALID_PARAM for a bad point.
Digest shared_secret(const Agreement &agreement, std::span<const std::uint8_t> host_pub);
// The single channel key (HKDF "TOLK-uv-aes-v2").
Digest channel_key(Engine &engine, const Agreement &agreement,
                   std::span<const std::uint8_t> host_pub);
// Checks a PIN hash: OK (retries back to 8), or UV_NOT_SET, UV_LOCKED, or
// UV_REQUIRED for a wrong PIN (UV_LOCKED when that used the last retry).
std::uint8_t verify_pin(Engine &engine, std::span<const std::uint8_t> pin_hash);

}  // namespace hexra::sim::tolk
