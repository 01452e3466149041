// Hash and HMAC streams (feature 2): one context record for both, block size
// from the hash identifier, one update frame per block.
#include <cstring>

#include "block_stream.h"
#include "digest_stream.h"
#include "frames.h"
#include "hash_ids.h"
#include "hexra/engine.h"
#include "key_select.h"
#include "send.h"

namespace hexra::engine {
namespace {

static_assert(kHmacInit.key.room == VORN_HMAC_KEY_MAX);
static_assert(kHashUpdate.room == sizeof(vorn_hmac_ctx::buf));
// start indexes kHashes by identifier, so the table needs one entry for each value from 0 to
// VORN_HASH_ID_MAX.
static_assert(kHashes.size() == VORN_HASH_ID_MAX + 1);

// After init the two streams differ only in the frames they use. Nothing here records in the
// context which was begun, so update and final must come from the same family as the init.
struct Family {
  const DataFrame &update;
  const Frame &final_frame;
};
constexpr Family kHash{kHashUpdate, kHashFinal};
constexpr Family kHmac{kHmacUpdate, kHmacFinal};

BlockBuffer buffer_of(vorn_hmac_ctx &ctx) { return {ctx.buf, ctx.buflen, ctx.blocklen}; }
// Both numbers lie in caller memory, so they are checked against the real buffer size before the
// buffer is used.
bool usable(const vorn_hmac_ctx &ctx) {
  return valid_buffer(ctx.buflen, ctx.blocklen, sizeof ctx.buf);
}

// Clears the context and selects the hash; E_INVALID leaves it cleared.
vorn_status_t start(vorn_hmac_ctx *ctx, std::uint32_t hash) noexcept {
  std::memset(ctx, 0, sizeof *ctx);
  if (!known_hash(hash)) return E_INVALID;
  // From here on update and final take their block size from the context: 64 for identifier 3, 128
  // for identifier 5.
  ctx->blocklen = kHashes[hash].block;
  return SUCCESS;
}

vorn_status_t update(const Family &fam, vorn_hmac_ctx *ctx, const std::uint8_t *msg,
                     std::uint32_t msglen) noexcept {
  if (ctx == nullptr || (msg == nullptr && msglen != 0)) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  return digest_update(buffer_of(*ctx), fam.update, msg, msglen);
}

vorn_status_t finish(const Family &fam, vorn_hmac_ctx *ctx, vorn_dgst_t *md) noexcept {
  if (ctx == nullptr || md == nullptr) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  return digest_final(buffer_of(*ctx), fam.update, fam.final_frame, md);
}

// One-shot arguments refused before any exchange.
bool bad_one_shot(const vorn_dgst_t *md, const std::uint8_t *msg, std::uint32_t msglen) {
  return md == nullptr || (msg == nullptr && msglen != 0);
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

vorn_status_t vorn_hash_init(vorn_hmac_ctx *ctx, uint32_t hash) {
  if (ctx == nullptr) return E_PARAM;
  // start comes before the send, so an unknown identifier ends the call with no exchange.
  const vorn_status_t st = start(ctx, hash);
  if (st != SUCCESS) return st;
  return send_frame(kHashInit.frame,
                    [&](std::uint8_t *frame) { put_u8(frame, kHashInit.hash_id, hash); });
}

vorn_status_t vorn_hash_update(vorn_hmac_ctx *ctx, const uint8_t *msg, uint32_t msglen) {
  return update(kHash, ctx, msg, msglen);
}

vorn_status_t vorn_hash_final(vorn_hmac_ctx *ctx, vorn_dgst_t *md) {
  return finish(kHash, ctx, md);
}

vorn_status_t vorn_hash(vorn_dgst_t *md, const uint8_t *msg, uint32_t msglen, uint32_t hash) {
  // Tested first, so an unknown hash gives E_INVALID even when md is null. _vorn_hmac has the
  // reverse order: bad pointers, then the key, then the hash.
  if (!known_hash(hash)) return E_INVALID;
  if (bad_one_shot(md, msg, msglen)) return E_PARAM;
  vorn_hmac_ctx ctx;
  vorn_status_t st = vorn_hash_init(&ctx, hash);
  // Each step runs only when the one before succeeded, so st keeps the first error.
  if (st == SUCCESS) st = vorn_hash_update(&ctx, msg, msglen);
  if (st == SUCCESS) st = vorn_hash_final(&ctx, md);
  return st;
}

vorn_status_t _vorn_hmac_init(vorn_hmac_ctx *ctx, uint32_t hash, uint32_t keytype,
                              uintptr_t keyaddr, uint32_t keybits) {
  if (ctx == nullptr) return E_PARAM;
  const KeySelection key{keytype, keyaddr, keybits};
  // The key is checked before start clears the context, so a refused key leaves it untouched,
  // while an unknown hash leaves it cleared. put_key below relies on this check for its copy
  // length.
  vorn_status_t st = check_key(key, kHmacInit.key.room);
  if (st != SUCCESS) return st;
  st = start(ctx, hash);
  if (st != SUCCESS) return st;
  return send_frame(kHmacInit.frame,
                    [&](std::uint8_t *frame) { put_key(kHmacInit, frame, hash, key); });
}

vorn_status_t vorn_hmac_update(vorn_hmac_ctx *ctx, const uint8_t *msg, uint32_t msglen) {
  return update(kHmac, ctx, msg, msglen);
}

vorn_status_t vorn_hmac_final(vorn_hmac_ctx *ctx, vorn_dgst_t *md) {
  return finish(kHmac, ctx, md);
}

vorn_status_t _vorn_hmac(vorn_dgst_t *md, const uint8_t *msg, uint32_t msglen, uint32_t hash,
                         uint32_t keytype, uintptr_t keyaddr, uint32_t keybits) {
  if (bad_one_shot(md, msg, msglen)) return E_PARAM;
  vorn_hmac_ctx ctx;
  vorn_status_t st = _vorn_hmac_init(&ctx, hash, keytype, keyaddr, keybits);
  if (st == SUCCESS) st = vorn_hmac_update(&ctx, msg, msglen);
  if (st == SUCCESS) st = vorn_hmac_final(&ctx, md);
  return st;
}

}  // extern "C"
