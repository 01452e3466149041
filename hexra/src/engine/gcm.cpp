// GCM (feature 5): an IV of up to 128 bytes; associated data then payload in
// 16-byte blocks; the tag length is chosen at the final.
#include <cstring>

#include "cipher_stream.h"
#include "frames.h"
#include "hexra/engine.h"

namespace hexra::engine {
namespace {

// The public size limits must match the rooms of the frame fields, because the checks below use
// the frame's figures while callers size their data by the public ones.
static_assert(kGcmInit.key.room == VORN_CIPHER_KEY_MAX);
static_assert(kGcmInit.iv_room == VORN_GCM_IV_MAX);
static_assert(kGcmFinal.tag_room == VORN_AEAD_TAG_MAX);
static_assert(kGcmUpdate.room == sizeof(vorn_sp38d_ctx::buf));

constexpr std::uint32_t kBlock = kGcmUpdate.room;

// The direction is not stored in the context by this code; each call passes it anew, so one
// message must stay with either the enc or the dec functions.
CipherStream stream(std::uint8_t direction) { return {kGcmUpdate, kGcmFinal, 0, direction}; }

AeadState state(vorn_sp38d_ctx &ctx) { return {{ctx.buf, ctx.buflen, kBlock}, ctx.phase}; }

// Runs before the buffer is used, since buflen comes from memory the caller holds. It looks at the
// fill count alone, so passing it does not prove that init has run.
bool usable(const vorn_sp38d_ctx &ctx) { return valid_buffer(ctx.buflen, kBlock, kBlock); }

vorn_status_t init(vorn_sp38d_ctx *ctx, std::uint8_t direction, std::uint32_t cipher,
                   const KeySelection &key, const std::uint8_t *iv, std::uint32_t ivlen) noexcept {
  if (ctx == nullptr || ivlen > kGcmInit.iv_room || (iv == nullptr && ivlen != 0)) {
    return E_PARAM;
  }
  // Both checks come before the memset, so a refused key or IV leaves a stream already in the
  // context as it was.
  const vorn_status_t st = check_key(key, kGcmInit.key.room);
  if (st != SUCCESS) return st;
  // Fill count and phase go back to zero before the exchange, so the old stream is gone even when
  // the send fails.
  std::memset(ctx, 0, sizeof *ctx);
  CipherInit args;
  args.direction = direction;
  args.cipher = cipher;
  args.key = key;
  args.iv = iv;
  args.iv_len = ivlen;
  return send_cipher_init(kGcmInit, args);
}

vorn_status_t update(vorn_sp38d_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                     std::uint32_t *outlen, const std::uint8_t *in, std::uint32_t inlen) noexcept {
  // out and outlen are not tested here, because the one-shot passes both as null when it feeds
  // associated data.
  if (ctx == nullptr || (in == nullptr && inlen != 0)) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  return aead_update(stream(direction), state(*ctx), out, outlen, in, inlen);
}

bool tag_ok(const std::uint8_t *tag, std::uint32_t taglen) {
  return taglen <= kGcmFinal.tag_room && (tag != nullptr || taglen == 0);
}

vorn_status_t final(vorn_sp38d_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                    std::uint32_t *outlen, std::uint8_t *tag, std::uint32_t taglen) noexcept {
  if (ctx == nullptr || out == nullptr || outlen == nullptr || !tag_ok(tag, taglen)) {
    return E_PARAM;
  }
  if (!usable(*ctx)) return E_PARAM;
  // The first pair carries the tag buffer in both directions. Encryption also names it as the
  // place to receive the tag; on decryption receive stays null, which leaves the tag as input
  // only.
  FinalTag t{tag, taglen, nullptr, 0};
  if (direction == kEncrypt) {
    t.receive = tag;
    t.receive_len = taglen;
  }
  return aead_final(stream(direction), state(*ctx), {out, outlen}, t);
}

vorn_status_t one_shot(std::uint8_t direction, std::uint8_t *out, std::uint32_t *outlen,
                       const std::uint8_t *in, std::uint32_t inlen, std::uint32_t cipher,
                       const KeySelection &key, const std::uint8_t *iv, std::uint32_t ivlen,
                       const std::uint8_t *aad, std::uint32_t aadlen, std::uint8_t *tag,
                       std::uint32_t taglen) noexcept {
  if (outlen == nullptr) return E_PARAM;
  *outlen = 0;
  vorn_sp38d_ctx ctx;
  vorn_status_t st = init(&ctx, direction, cipher, key, iv, ivlen);
  if (st != SUCCESS) return st;
  // Each argument is checked just before the step that uses it, so a key or IV error is returned
  // ahead of one about the payload or the tag.
  if (aad == nullptr && aadlen != 0) return E_PARAM;
  st = update(&ctx, direction, nullptr, nullptr, aad, aadlen);
  if (st != SUCCESS) return st;
  if (in == nullptr && inlen != 0) return E_PARAM;
  if (out == nullptr) return E_PARAM;
  std::uint32_t n = 0;
  st = update(&ctx, direction, out, &n, in, inlen);
  *outlen = n;
  if (st != SUCCESS) return st;
  if (!tag_ok(tag, taglen)) return E_PARAM;
  std::uint32_t m = 0;
  // Output continues behind what update wrote: if that reported 16 of 20 payload bytes, final
  // writes from out + 16 and its 4 bytes bring outlen to 20. On decryption only SUCCESS from here
  // makes the bytes in out usable.
  st = final(&ctx, direction, out + n, &m, tag, taglen);
  *outlen = n + m;
  return st;
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

// Defines four C functions for one direction: enc gives vorn_enc_gcm_update and its siblings.
// Those with a leading underscore take the key as three integers and pack them into a
// KeySelection.
#define HEXRA_GCM(dir, DIRECTION)                                                               \
  vorn_status_t _vorn_##dir##_gcm_init(vorn_sp38d_ctx *ctx, uint32_t cipher, uint32_t keytype,  \
                                       uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,  \
                                       uint32_t ivlen) {                                        \
    return init(ctx, DIRECTION, cipher, {keytype, keyaddr, keybits}, iv, ivlen);                \
  }                                                                                             \
  vorn_status_t vorn_##dir##_gcm_update(vorn_sp38d_ctx *ctx, uint8_t *out, uint32_t *outlen,    \
                                        const uint8_t *in, uint32_t inlen) {                    \
    return update(ctx, DIRECTION, out, outlen, in, inlen);                                      \
  }                                                                                             \
  vorn_status_t vorn_##dir##_gcm_final(vorn_sp38d_ctx *ctx, uint8_t *out, uint32_t *outlen,     \
                                       uint8_t *tag, uint32_t taglen) {                         \
    return final(ctx, DIRECTION, out, outlen, tag, taglen);                                     \
  }                                                                                             \
  vorn_status_t _vorn_##dir##_gcm(                                                              \
      uint8_t *out, uint32_t *outlen, const uint8_t *in, uint32_t inlen, uint32_t cipher,       \
      uint32_t keytype, uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv, uint32_t ivlen, \
      const uint8_t *aad, uint32_t aadlen, uint8_t *tag, uint32_t taglen) {                     \
    return one_shot(DIRECTION, out, outlen, in, inlen, cipher, {keytype, keyaddr, keybits}, iv, \
                    ivlen, aad, aadlen, tag, taglen);                                           \
  }

extern "C" {

HEXRA_GCM(enc, kEncrypt)
HEXRA_GCM(dec, kDecrypt)

}  // extern "C"
