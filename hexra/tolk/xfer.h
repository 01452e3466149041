// The TOLK exchange shared by every command, and helpers the commands share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hexra/tolk.h"

namespace hexra::tolk {

// Builds the request frame (feature 0x15, `sub`, the payload) in the shared
// frame buffer, exchanges it for a 456-byte reply and sets `dec` over the
// 448-byte reply window. `st` is TOLK_INTERNAL until a reply map with key 0
// was decoded; then it holds that key's low 8 bits. A payload of length 0
// sends an 8-byte frame.
vorn_status_t xfer(std::uint8_t sub, const std::uint8_t *payload, std::size_t len,
                   tolk_cbor_dec_t *dec, tolk_status_t *st);

// HMAC-SHA-256(uv_token, one byte `sub`): the token MAC of privileged commands.
void token_mac(const std::uint8_t *uv_token, std::uint8_t sub, std::uint8_t out[32]);

// r from key_r and s from key_s, each a 32-byte byte string, into sig[64].
vorn_status_t read_sig(const tolk_cbor_dec_t *dec, std::uint64_t key_r, std::uint64_t key_s,
                       std::uint8_t *sig);

}  // namespace hexra::tolk
