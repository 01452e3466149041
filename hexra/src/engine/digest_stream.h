// The streams whose result is a digest or MAC (hash, HMAC, CMAC): message
// bytes go out one block per update frame, the final sends what is held, then
// the family's final frame, and reads the result.
#pragma once

#include <cstdint>

#include "block_stream.h"
#include "frames.h"
#include "hexra/engine.h"

namespace hexra::engine {

vorn_status_t digest_update(BlockBuffer b, const DataFrame &update, const std::uint8_t *msg,
                            std::uint32_t len) noexcept;

vorn_status_t digest_final(BlockBuffer b, const DataFrame &update, const Frame &final_frame,
                           vorn_dgst_t *md) noexcept;

}  // namespace hexra::engine
