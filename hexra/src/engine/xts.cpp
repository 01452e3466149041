// XTS (feature 5): a data key and a tweak key of one length, an optional
// 16-byte tweak, 16-byte blocks.
#include <cstring>

#include "cipher_stream.h"
#include "frames.h"
#include "hexra/engine.h"

namespace hexra::engine {
namespace {

// Encrypts and decrypts XTS data under two keys, using the same shared stream code as the other
// block modes. Init checks both keys, clears the context and sends the keys and tweak; update and
// final then pass data through the context's one-block buffer. Direction is not taken from the
// context but from the function called, so one stream must keep to the functions of one direction.
// The one-shot form chains the three steps on a local context.
static_assert(kXtsInit.key.room == VORN_CIPHER_KEY_MAX &&
              kXtsInit.key2.room == VORN_CIPHER_KEY_MAX);
// The buffer in the context must hold exactly one block, as kBlock is derived from the frame's
// room.
static_assert(kXtsUpdate.room == sizeof(vorn_sp38e_ctx::buf));

constexpr std::uint32_t kBlock = kXtsUpdate.room;

// The 0 fills the place of the mode number: this file has a single mode and its own frame layouts.
CipherStream stream(std::uint8_t direction) { return {kXtsUpdate, kXtsFinal, 0, direction}; }

BlockBuffer buffer(vorn_sp38e_ctx &ctx) { return {ctx.buf, ctx.buflen, kBlock}; }

// Tests the stored count against the block size before the buffer is used.
bool usable(const vorn_sp38e_ctx &ctx) { return valid_buffer(ctx.buflen, kBlock, kBlock); }

// Keeps the two keys apart by name, since swapping them would still compile. The public functions
// fill both with the same keybits, which is what makes their lengths equal.
struct XtsKeys {
  KeySelection data;
  KeySelection tweak;
};

// The data key is checked first and its error wins; the tweak key is looked at once the data key
// has passed.
vorn_status_t check_keys(const XtsKeys &keys) noexcept {
  const vorn_status_t st = check_key(keys.data, kXtsInit.key.room);
  return st != SUCCESS ? st : check_key(keys.tweak, kXtsInit.key2.room);
}

// Shared by the streaming and one-shot forms, so it checks the keys itself even though one_shot
// has already done so.
vorn_status_t init(vorn_sp38e_ctx *ctx, std::uint8_t direction, std::uint32_t cipher,
                   const XtsKeys &keys, const std::uint8_t *tweak,
                   std::uint8_t mode_param) noexcept {
  if (ctx == nullptr) return E_PARAM;
  const vorn_status_t st = check_keys(keys);
  if (st != SUCCESS) return st;
  // Comes after the key checks, so refused keys leave the context unchanged, but before the
  // exchange, so a failed one leaves it cleared.
  std::memset(ctx, 0, sizeof *ctx);
  CipherInit args;
  args.direction = direction;
  args.cipher = cipher;
  args.key = keys.data;
  args.key2 = keys.tweak;
  // The tweak travels in the field that other modes use for their IV.
  args.iv = tweak;
  args.mode_param = mode_param;
  return send_cipher_init(kXtsInit, args);
}

vorn_status_t update(vorn_sp38e_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                     std::uint32_t *outlen, const std::uint8_t *in, std::uint32_t inlen) noexcept {
  // An empty update may pass a null `in`, but still needs `out` and `outlen`.
  if (ctx == nullptr || out == nullptr || outlen == nullptr || (in == nullptr && inlen != 0)) {
    return E_PARAM;
  }
  if (!usable(*ctx)) return E_PARAM;
  return cipher_update(stream(direction), buffer(*ctx), {out, outlen}, in, inlen);
}

vorn_status_t final(vorn_sp38e_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                    std::uint32_t *outlen) noexcept {
  if (ctx == nullptr || out == nullptr || outlen == nullptr) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  // Finishes from the bytes held in the context; the caller passes no further input.
  return cipher_final(stream(direction), buffer(*ctx), {out, outlen}, {});
}

// Both keys are checked before any exchange; output and input after the init.
vorn_status_t one_shot(std::uint8_t direction, std::uint8_t *out, std::uint32_t *outlen,
                       const std::uint8_t *in, std::uint32_t inlen, std::uint32_t cipher,
                       const XtsKeys &keys, const std::uint8_t *tweak,
                       std::uint8_t mode_param) noexcept {
  // Refused before the count is zeroed; from there on, an early failure leaves the caller with 0
  // bytes reported.
  if (outlen == nullptr) return E_PARAM;
  *outlen = 0;
  vorn_status_t st = check_keys(keys);
  if (st != SUCCESS) return st;
  vorn_sp38e_ctx ctx;
  st = init(&ctx, direction, cipher, keys, tweak, mode_param);
  if (st != SUCCESS) return st;
  if (out == nullptr || (in == nullptr && inlen != 0)) return E_PARAM;
  // Serves as both update's count and the offset for final. With 32 from update and 16 from final,
  // the last bytes start at out + 32 and *outlen ends at 48.
  std::uint32_t n = 0;
  st = update(&ctx, direction, out, &n, in, inlen);
  *outlen = n;
  if (st != SUCCESS) return st;
  std::uint32_t m = 0;
  st = final(&ctx, direction, out + n, &m);
  *outlen = n + m;
  return st;
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

// Stamps out init, update, final and one-shot for one direction. A single keybits argument is
// placed in both key selections, while each key has its own type and address.
#define HEXRA_XTS(dir, DIRECTION)                                                                  \
  vorn_status_t _vorn_##dir##_xts_init(                                                            \
      vorn_sp38e_ctx *ctx, uint32_t cipher, uint32_t keytype, uintptr_t keyaddr, uint32_t keybits, \
      uint32_t keytype2, uintptr_t keyaddr2, const uint8_t *tweak, uint8_t modeparam) {            \
    return init(ctx, DIRECTION, cipher,                                                            \
                {{keytype, keyaddr, keybits}, {keytype2, keyaddr2, keybits}}, tweak, modeparam);   \
  }                                                                                                \
  vorn_status_t vorn_##dir##_xts_update(vorn_sp38e_ctx *ctx, uint8_t *out, uint32_t *outlen,       \
                                        const uint8_t *in, uint32_t inlen) {                       \
    return update(ctx, DIRECTION, out, outlen, in, inlen);                                         \
  }                                                                                                \
  vorn_status_t vorn_##dir##_xts_final(vorn_sp38e_ctx *ctx, uint8_t *out, uint32_t *outlen) {      \
    return final(ctx, DIRECTION, out, outlen);                                                     \
  }                                                                                                \
  vorn_status_t _vorn_##dir##_xts(uint8_t *out, uint32_t *outlen, const uint8_t *in,               \
                                  uint32_t inlen, uint32_t cipher, uint32_t keytype,               \
                                  uintptr_t keyaddr, uint32_t keybits, uint32_t keytype2,          \
                                  uintptr_t keyaddr2, const uint8_t *tweak, uint8_t modeparam) {   \
    return one_shot(DIRECTION, out, outlen, in, inlen, cipher,                                     \
                    {{keytype, keyaddr, keybits}, {keytype2, keyaddr2, keybits}}, tweak,           \
                    modeparam);                                                                    \
  }

extern "C" {

// The first argument goes into the function names and the second into the frames, so enc must be
// paired with kEncrypt and dec with kDecrypt.
HEXRA_XTS(enc, kEncrypt)
HEXRA_XTS(dec, kDecrypt)

}  // extern "C"
