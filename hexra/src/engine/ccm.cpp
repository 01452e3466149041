// CCM (feature 5): nonce, associated-data and payload lengths and the tag
// length fixed at init; associated data then payload in 16-byte blocks.
#include <cstring>

#include "cipher_stream.h"
#include "frames.h"
#include "hexra/engine.h"

namespace hexra::engine {
namespace {

// The four asserts tie the public limits to the frame layouts, so the runtime checks against the
// frame rooms below also enforce the limits callers see in the header.
static_assert(kCcmInit.key.room == VORN_CIPHER_KEY_MAX);
static_assert(kCcmInit.iv_room == VORN_CCM_NONCE_MAX);
static_assert(kCcmFinal.tag_room == VORN_AEAD_TAG_MAX);
// A full context buffer must be exactly one frame's data: feed_blocks sends kBlock bytes from it
// in one go.
static_assert(kCcmUpdate.room == sizeof(vorn_sp38c_ctx::buf));

constexpr std::uint32_t kBlock = kCcmUpdate.room;

// The stream refers to the layout constants, which live for the whole program, so returning it by
// value leaves nothing dangling.
CipherStream stream(std::uint8_t direction) { return {kCcmUpdate, kCcmFinal, 0, direction}; }

// Holds references into ctx, so changes to buflen and phase made by the shared stream code persist
// between calls even though the state is passed by value.
AeadState state(vorn_sp38c_ctx &ctx) { return {{ctx.buf, ctx.buflen, kBlock}, ctx.phase}; }

// A tag length above the final's room could come only from a foreign record.
bool usable(const vorn_sp38c_ctx &ctx) {
  // With 16-byte blocks a held count of 0 to 15 passes and 16 is refused, because a full block is
  // sent at once and never stays held.
  return valid_buffer(ctx.buflen, kBlock, kBlock) && ctx.taglen <= kCcmFinal.tag_room;
}

// Arguments are checked before the context is touched, so a refused call leaves an earlier
// stream's record intact. If the send fails, the context has already been cleared.
vorn_status_t init(vorn_sp38c_ctx *ctx, std::uint8_t direction, std::uint32_t cipher,
                   const KeySelection &key, const std::uint8_t *nonce, std::uint32_t noncelen,
                   std::uint64_t aadlen, std::uint64_t ptlen, std::uint32_t taglen) noexcept {
  // A null nonce is accepted only with length 0.
  if (ctx == nullptr || noncelen > kCcmInit.iv_room || (nonce == nullptr && noncelen != 0)) {
    return E_PARAM;
  }
  const vorn_status_t st = check_key(key, kCcmInit.key.room);
  if (st != SUCCESS) return st;
  // The final frame and its reply hold 16 tag bytes.
  if (taglen > kCcmFinal.tag_room) return E_PARAM;
  // Clearing sets the held count and the phase to 0, the state the AEAD code expects before any
  // data.
  std::memset(ctx, 0, sizeof *ctx);
  // Kept because the final takes no length argument and must use the one given here.
  ctx->taglen = taglen;
  CipherInit args;
  args.direction = direction;
  args.cipher = cipher;
  args.key = key;
  args.iv = nonce;
  args.iv_len = noncelen;
  args.aad_len = aadlen;
  args.payload_len = ptlen;
  args.tag_len = taglen;
  return send_cipher_init(kCcmInit, args);
}

// out and outlen are not checked here, since a null out is how aead_update is told that the input
// is associated data.
vorn_status_t update(vorn_sp38c_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                     std::uint32_t *outlen, const std::uint8_t *in, std::uint32_t inlen) noexcept {
  if (ctx == nullptr || (in == nullptr && inlen != 0)) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  return aead_update(stream(direction), state(*ctx), out, outlen, in, inlen);
}

vorn_status_t final(vorn_sp38c_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                    std::uint32_t *outlen, std::uint8_t *tag) noexcept {
  if (ctx == nullptr || out == nullptr || outlen == nullptr || tag == nullptr) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  // The length is set in both directions because send_len also fills the tag length field where
  // the layout has one. Encryption additionally asks for the reply's tag.
  FinalTag t{tag, ctx->taglen, nullptr, 0};
  if (direction == kEncrypt) {
    t.receive = tag;
    t.receive_len = ctx->taglen;
  }
  return aead_final(stream(direction), state(*ctx), {out, outlen}, t);
}

// The caller's output count is written only once the final has run.
vorn_status_t one_shot(std::uint8_t direction, std::uint8_t *out, std::uint32_t *outlen,
                       const std::uint8_t *in, std::uint32_t inlen, std::uint32_t cipher,
                       const KeySelection &key, const std::uint8_t *nonce, std::uint32_t noncelen,
                       const std::uint8_t *aad, std::uint32_t aadlen, std::uint8_t *tag,
                       std::uint32_t taglen) noexcept {
  vorn_sp38c_ctx ctx;
  // inlen doubles as the payload length announced to the device, so the whole message must be
  // passed in this one call.
  vorn_status_t st = init(&ctx, direction, cipher, key, nonce, noncelen, aadlen, inlen, taglen);
  if (st != SUCCESS) return st;
  // Checked after the init has gone out, so a key, nonce or device error is reported ahead of a
  // bad data pointer.
  if (aad == nullptr && aadlen != 0) return E_PARAM;
  // Runs even when aadlen is 0. No data frame goes out then, but the phase becomes 1, and a
  // payload shorter than a block is preceded by an empty payload frame.
  st = update(&ctx, direction, nullptr, nullptr, aad, aadlen);
  if (st != SUCCESS) return st;
  if (in == nullptr && inlen != 0) return E_PARAM;
  // Must stay ahead of the payload update: a null out would send the payload down the
  // associated-data path.
  if (out == nullptr) return E_PARAM;
  std::uint32_t n = 0;
  st = update(&ctx, direction, out, &n, in, inlen);
  if (st != SUCCESS) return st;
  if (outlen == nullptr || tag == nullptr) return E_PARAM;
  std::uint32_t m = 0;
  // The final writes behind the update's output. For 20 payload bytes, if each reply returns as
  // many bytes as it was sent, n is 16 and m is 4.
  st = final(&ctx, direction, out + n, &m, tag);
  *outlen = n + m;
  return st;
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

// Stamps out the C entry points of one direction. The direction is fixed by the function name and
// not stored in the context, so a stream must be continued with functions of the direction that
// began it.
#define HEXRA_CCM(dir, DIRECTION)                                                                  \
  vorn_status_t _vorn_##dir##_ccm_init(                                                            \
      vorn_sp38c_ctx *ctx, uint32_t cipher, uint32_t keytype, uintptr_t keyaddr, uint32_t keybits, \
      const uint8_t *nonce, uint32_t noncelen, uint64_t aadlen, uint64_t ptlen, uint32_t taglen) { \
    return init(ctx, DIRECTION, cipher, {keytype, keyaddr, keybits}, nonce, noncelen, aadlen,      \
                ptlen, taglen);                                                                    \
  }                                                                                                \
  vorn_status_t vorn_##dir##_ccm_update(vorn_sp38c_ctx *ctx, uint8_t *out, uint32_t *outlen,       \
                                        const uint8_t *in, uint32_t inlen) {                       \
    return update(ctx, DIRECTION, out, outlen, in, inlen);                                         \
  }                                                                                                \
  vorn_status_t vorn_##dir##_ccm_final(vorn_sp38c_ctx *ctx, uint8_t *out, uint32_t *outlen,        \
                                       uint8_t *tag) {                                             \
    return final(ctx, DIRECTION, out, outlen, tag);                                                \
  }                                                                                                \
  vorn_status_t _vorn_##dir##_ccm(                                                                 \
      uint8_t *out, uint32_t *outlen, const uint8_t *in, uint32_t inlen, uint32_t cipher,          \
      uint32_t keytype, uintptr_t keyaddr, uint32_t keybits, const uint8_t *nonce,                 \
      uint32_t noncelen, const uint8_t *aad, uint32_t aadlen, uint8_t *tag, uint32_t taglen) {     \
    return one_shot(DIRECTION, out, outlen, in, inlen, cipher, {keytype, keyaddr, keybits}, nonce, \
                    noncelen, aad, aadlen, tag, taglen);                                           \
  }

extern "C" {

// Defines _vorn_enc_ccm_init, vorn_enc_ccm_update, vorn_enc_ccm_final and _vorn_enc_ccm.
HEXRA_CCM(enc, kEncrypt)
HEXRA_CCM(dec, kDecrypt)

}  // extern "C"
