// Pieces of user verification shared by the single-shot commands (uv.cpp)
// and signing sessions (session.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "features/tolk/engine.h"

namespace hexra::sim::tolk {

// The key-agreement key, if one is held for this use (a verification or
// set-up: forUpdate false; the AUTH_UPDATE after a verification: true).
// INVALID_PARAM otherwise.
const Agreement &requireAgreement(Engine &engine, bool forUpdate);
// ECDH x-coordinate with the host's key; INVALID_PARAM for a bad point.
Digest sharedSecret(const Agreement &agreement, std::span<const std::uint8_t> hostPub);
// The single channel key (HKDF "TOLK-uv-aes-v2").
Digest channelKey(const Agreement &agreement, std::span<const std::uint8_t> hostPub);
// Checks a PIN hash: OK (retries back to 8), or UV_NOT_SET, UV_LOCKED, or
// UV_REQUIRED for a wrong PIN (UV_LOCKED when that used the last retry).
std::uint8_t verifyPin(Engine &engine, std::span<const std::uint8_t> pinHash);

}  // namespace hexra::sim::tolk
