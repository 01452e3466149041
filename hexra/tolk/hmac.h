// Incremental HMAC-SHA-256 for messages that come in pieces (HKDF's
// info || counter, for one). Contexts live on the caller's stack; final()
// wipes the context, and a context abandoned without final() must be wiped by
// its owner (it holds key-derived state).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256.h"

namespace hexra::tolk {

struct HmacSha256 {
  Sha256 inner;  // already fed with key ^ 0x36
  Sha256 outer;  // already fed with key ^ 0x5C
};

void hmac_sha256_init(HmacSha256 &ctx, const std::uint8_t *key, std::size_t key_len);
void hmac_sha256_update(HmacSha256 &ctx, const std::uint8_t *data, std::size_t len);
// Writes the 32-byte MAC to `out` and wipes the context.
void hmac_sha256_final(HmacSha256 &ctx, std::uint8_t out[32]);

}  // namespace hexra::tolk
