// CMAC streams (feature 3): 16-byte blocks, one update frame per block.
#include <cstring>

#include "block_stream.h"
#include "digest_stream.h"
#include "frames.h"
#include "hexra/engine.h"
#include "key_select.h"
#include "send.h"

namespace hexra::engine {
namespace {

// Lets the check against the frame's key room stand for the public key limit as well.
static_assert(kCmacInit.key.room == VORN_CMAC_KEY_MAX);
// A full context buffer must be exactly the data of one update frame.
static_assert(kCmacUpdate.room == sizeof(vorn_cmac_ctx::buf));

constexpr std::uint32_t kBlock = kCmacUpdate.room;

// The held count is kept as is, so a foreign value is refused, never used.
bool usable(const vorn_cmac_ctx &ctx) { return valid_buffer(ctx.buflen, kBlock, kBlock); }

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

// The key is checked before the context is cleared, so a refused call leaves the old stream
// untouched. A failed send leaves it zeroed.
vorn_status_t _vorn_cmac_init(vorn_cmac_ctx *ctx, uint32_t cipher, uint32_t keytype,
                              uintptr_t keyaddr, uint32_t keybits) {
  if (ctx == nullptr) return E_PARAM;
  const KeySelection key{keytype, keyaddr, keybits};
  const vorn_status_t st = check_key(key, kCmacInit.key.room);
  if (st != SUCCESS) return st;
  std::memset(ctx, 0, sizeof *ctx);
  return send_frame(kCmacInit.frame,
                    [&](std::uint8_t *frame) { put_key(kCmacInit, frame, cipher, key); });
}

// A null msg is accepted with length 0.
vorn_status_t vorn_cmac_update(vorn_cmac_ctx *ctx, const uint8_t *msg, uint32_t msglen) {
  if (ctx == nullptr || (msg == nullptr && msglen != 0)) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  // The temporary buffer record refers to ctx->buflen, so the new held count is kept for the next
  // call.
  return digest_update({ctx->buf, ctx->buflen, kBlock}, kCmacUpdate, msg, msglen);
}

// Passes the update layout as well as the final one, because up to a full block may still be held.
vorn_status_t vorn_cmac_final(vorn_cmac_ctx *ctx, vorn_dgst_t *md) {
  if (ctx == nullptr || md == nullptr) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  return digest_final({ctx->buf, ctx->buflen, kBlock}, kCmacUpdate, kCmacFinal, md);
}

vorn_status_t _vorn_cmac(vorn_dgst_t *md, const uint8_t *msg, uint32_t msglen, uint32_t cipher,
                         uint32_t keytype, uintptr_t keyaddr, uint32_t keybits) {
  // Checked before the init, so a bad pointer sends no frame at all.
  if (md == nullptr || (msg == nullptr && msglen != 0)) return E_PARAM;
  vorn_cmac_ctx ctx;
  vorn_status_t st = _vorn_cmac_init(&ctx, cipher, keytype, keyaddr, keybits);
  // Each step runs only if the one before succeeded, and the first failure is what the caller
  // gets.
  if (st == SUCCESS) st = vorn_cmac_update(&ctx, msg, msglen);
  if (st == SUCCESS) st = vorn_cmac_final(&ctx, md);
  return st;
}

}  // extern "C"
