// ChaCha20 and ChaCha20-Poly1305 (feature 8): key, IV and options in one
// parameter record, 64-byte blocks, a 16-byte tag.
#include <cstring>

#include "cipher_stream.h"
#include "frames.h"
#include "hexra/engine.h"

namespace hexra::engine {
namespace {

// Both families share check_params, which looks only at kChachaInit. These equalities make its key
// and IV limits hold for the AEAD layout too.
static_assert(kChachaInit.key.room == VORN_CIPHER_KEY_MAX &&
              kAeadInit.key.room == VORN_CIPHER_KEY_MAX);
static_assert(kChachaInit.iv_room == VORN_CHACHA_IV_MAX && kAeadInit.iv_room == VORN_CHACHA_IV_MAX);
// The final copies exactly VORN_POLY1305_TAG bytes into the frame or out of it, without a runtime
// length check, so the layout's tag room has to match.
static_assert(kAeadFinal.tag_room == VORN_POLY1305_TAG);
// One context type and one kBlock serve both families, so both update layouts must carry exactly
// one full buffer.
static_assert(kChachaUpdate.room == sizeof(vorn_chacha_ctx::buf) &&
              kAeadUpdate.room == sizeof(vorn_chacha_ctx::buf));
// send_cipher_init copies a fixed 8 bytes from ext whenever the layout has a place for it.
static_assert(sizeof(vorn_chacha_params_t::ext) == 8);

constexpr std::uint32_t kBlock = kChachaUpdate.room;

// Plain cipher and AEAD differ only in the frames they name. The context does not record which
// init was used, so a caller must stay with one family, and one direction, from init to final.
CipherStream chacha(std::uint8_t direction) { return {kChachaUpdate, kChachaFinal, 0, direction}; }
CipherStream aead(std::uint8_t direction) { return {kAeadUpdate, kAeadFinal, 0, direction}; }

// Binds buflen by reference, so the count of held bytes is updated in the caller's context.
BlockBuffer buffer(vorn_chacha_ctx &ctx) { return {ctx.buf, ctx.buflen, kBlock}; }
AeadState state(vorn_chacha_ctx &ctx) { return {buffer(ctx), ctx.phase}; }

// Accepts held counts below one block, 0 to 63 for 64-byte blocks. A larger count would make
// feed_blocks compute its free room wrongly and copy past buf.
bool usable(const vorn_chacha_ctx &ctx) { return valid_buffer(ctx.buflen, kBlock, kBlock); }

KeySelection key_of(const vorn_chacha_params_t &p) { return {p.keytype, p.keyaddr, p.keybits}; }

// Runs before any frame is built, because send_cipher_init relies on its caller for lengths that
// fit the layout.
vorn_status_t check_params(const vorn_chacha_params_t *p) noexcept {
  if (p == nullptr) return E_PARAM;
  // With an IV the length may be anything up to the room, including 0. Without one it must be 0,
  // so a length never comes with a null pointer.
  if (p->iv != nullptr ? p->ivlen > kChachaInit.iv_room : p->ivlen != 0) return E_PARAM;
  return check_key(key_of(*p), kChachaInit.key.room);
}

// Serves both families, with f choosing the layout. Fields of CipherInit that are not set here
// keep their defaults.
vorn_status_t init(const CipherInitFrame &f, vorn_chacha_ctx *ctx, std::uint8_t direction,
                   const vorn_chacha_params_t *p) noexcept {
  if (ctx == nullptr) return E_PARAM;
  const vorn_status_t st = check_params(p);
  if (st != SUCCESS) return st;
  // Done only once the parameters are accepted, so a refused call leaves the context as it was. It
  // resets both the held count and the phase.
  std::memset(ctx, 0, sizeof *ctx);
  CipherInit args;
  args.direction = direction;
  args.key = key_of(*p);
  args.iv = p->iv;
  args.iv_len = p->ivlen;
  args.ext = p->ext;  // the AEAD layout has no place for it
  return send_cipher_init(f, args);
}

// Output can lag behind input. Feeding 100 bytes to a fresh context sends one 64-byte frame and
// holds 36 bytes, which go out with the next update that completes the block or with the final.
vorn_status_t chacha_update(vorn_chacha_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                            std::uint32_t *outlen, const std::uint8_t *in,
                            std::uint32_t inlen) noexcept {
  // out is required even if the call only fills the buffer, since the number of bytes produced
  // depends on what was held before.
  if (ctx == nullptr || out == nullptr || outlen == nullptr || (in == nullptr && inlen != 0)) {
    return E_PARAM;
  }
  if (!usable(*ctx)) return E_PARAM;
  return cipher_update(chacha(direction), buffer(*ctx), {out, outlen}, in, inlen);
}

vorn_status_t chacha_final(vorn_chacha_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                           std::uint32_t *outlen) noexcept {
  if (ctx == nullptr || out == nullptr || outlen == nullptr) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  // The empty FinalTag means no tag is sent or read back. The held count is left as it was, so the
  // context needs a new init before another message.
  return cipher_final(chacha(direction), buffer(*ctx), {out, outlen}, {});
}

// Writes *outlen on every path once the pointer is known to be valid: 0 for early failures, and
// otherwise the bytes produced so far.
vorn_status_t chacha_one_shot(std::uint8_t direction, std::uint8_t *out, std::uint32_t *outlen,
                              const vorn_chacha_params_t *p, const std::uint8_t *in,
                              std::uint32_t inlen) noexcept {
  if (outlen == nullptr) return E_PARAM;
  *outlen = 0;
  vorn_chacha_ctx ctx;
  vorn_status_t st = init(kChachaInit, &ctx, direction, p);
  if (st != SUCCESS) return st;
  if (out == nullptr || (in == nullptr && inlen != 0)) return E_PARAM;
  std::uint32_t n = 0;
  // n is stored before the status is looked at, so after a failure midway the caller learns how
  // many bytes earlier frames delivered.
  st = chacha_update(&ctx, direction, out, &n, in, inlen);
  *outlen = n;
  if (st != SUCCESS) return st;
  std::uint32_t m = 0;
  // Continues at out + n. For 100 bytes of input, if each reply returns as many bytes as it was
  // sent, the update gives 64, the final 36, and *outlen ends at 100.
  st = chacha_final(&ctx, direction, out + n, &m);
  *outlen = n + m;
  return st;
}

// Unlike chacha_update, this lets a null out through, because that marks the input as associated
// data. aead_update refuses a null outlen when there is an out.
vorn_status_t aead_update_call(vorn_chacha_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                               std::uint32_t *outlen, const std::uint8_t *in,
                               std::uint32_t inlen) noexcept {
  if (ctx == nullptr || (in == nullptr && inlen != 0)) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  return aead_update(aead(direction), state(*ctx), out, outlen, in, inlen);
}

// Encryption receives the tag from the reply; decryption sends it.
vorn_status_t aead_final_call(vorn_chacha_ctx *ctx, std::uint8_t direction, std::uint8_t *out,
                              std::uint32_t *outlen, std::uint8_t *tag) noexcept {
  if (ctx == nullptr || out == nullptr || outlen == nullptr || tag == nullptr) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  // Starts with null pointers and zero lengths, so the direction not chosen below copies nothing.
  FinalTag t;
  if (direction == kEncrypt) {
    t.receive = tag;
    t.receive_len = VORN_POLY1305_TAG;
  } else {
    t.send = tag;
    t.send_len = VORN_POLY1305_TAG;
  }
  return aead_final(aead(direction), state(*ctx), {out, outlen}, t);
}

// Runs init, associated data, payload and final in that order on a local context. Payload output
// reaches out before the final frame is exchanged, so a caller must check the status before using
// it, above all when decrypting.
vorn_status_t aead_one_shot(std::uint8_t direction, std::uint8_t *out, std::uint32_t *outlen,
                            std::uint8_t *tag, const vorn_chacha_params_t *p,
                            const std::uint8_t *aad, std::uint32_t aadlen, const std::uint8_t *in,
                            std::uint32_t inlen) noexcept {
  if (outlen == nullptr) return E_PARAM;
  *outlen = 0;
  vorn_chacha_ctx ctx;
  vorn_status_t st = init(kAeadInit, &ctx, direction, p);
  if (st != SUCCESS) return st;
  if (aad == nullptr && aadlen != 0) return E_PARAM;
  // Called even without associated data, which moves the phase to 1. A payload under 64 bytes is
  // then preceded by an empty payload frame.
  st = aead_update_call(&ctx, direction, nullptr, nullptr, aad, aadlen);
  if (st != SUCCESS) return st;
  if (in == nullptr && inlen != 0) return E_PARAM;
  // Without this check a null out would make the next call treat the payload as more associated
  // data.
  if (out == nullptr) return E_PARAM;
  std::uint32_t n = 0;
  st = aead_update_call(&ctx, direction, out, &n, in, inlen);
  *outlen = n;
  if (st != SUCCESS) return st;
  // Comes after the payload has been processed, so on this error *outlen already holds the payload
  // count and not 0.
  if (tag == nullptr) return E_PARAM;
  std::uint32_t m = 0;
  st = aead_final_call(&ctx, direction, out + n, &m, tag);
  *outlen = n + m;
  return st;
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

// Generates the C functions of one direction for both families. They are thin wrappers that pick
// the layout and direction, so argument checks belong in the shared functions above.
#define HEXRA_CHACHA(dir, DIRECTION)                                                              \
  vorn_status_t vorn_chacha_##dir##_init(vorn_chacha_ctx *ctx,                                    \
                                         const vorn_chacha_params_t *params) {                    \
    return init(kChachaInit, ctx, DIRECTION, params);                                             \
  }                                                                                               \
  vorn_status_t vorn_chacha_##dir##_update(vorn_chacha_ctx *ctx, uint8_t *out, uint32_t *outlen,  \
                                           const uint8_t *in, uint32_t inlen) {                   \
    return chacha_update(ctx, DIRECTION, out, outlen, in, inlen);                                 \
  }                                                                                               \
  vorn_status_t vorn_chacha_##dir##_final(vorn_chacha_ctx *ctx, uint8_t *out, uint32_t *outlen) { \
    return chacha_final(ctx, DIRECTION, out, outlen);                                             \
  }                                                                                               \
  vorn_status_t vorn_chacha_##dir(uint8_t *out, uint32_t *outlen,                                 \
                                  const vorn_chacha_params_t *params, const uint8_t *in,          \
                                  uint32_t inlen) {                                               \
    return chacha_one_shot(DIRECTION, out, outlen, params, in, inlen);                            \
  }                                                                                               \
  vorn_status_t vorn_chacha20_poly1305_##dir##_init(vorn_chacha_ctx *ctx,                         \
                                                    const vorn_chacha_params_t *params) {         \
    return init(kAeadInit, ctx, DIRECTION, params);                                               \
  }                                                                                               \
  vorn_status_t vorn_chacha20_poly1305_##dir##_update(                                            \
      vorn_chacha_ctx *ctx, uint8_t *out, uint32_t *outlen, const uint8_t *in, uint32_t inlen) {  \
    return aead_update_call(ctx, DIRECTION, out, outlen, in, inlen);                              \
  }                                                                                               \
  vorn_status_t vorn_chacha20_poly1305_##dir##_final(vorn_chacha_ctx *ctx, uint8_t *out,          \
                                                     uint32_t *outlen, uint8_t *tag) {            \
    return aead_final_call(ctx, DIRECTION, out, outlen, tag);                                     \
  }                                                                                               \
  vorn_status_t vorn_chacha20_poly1305_##dir(                                                     \
      uint8_t *out, uint32_t *outlen, uint8_t *tag, const vorn_chacha_params_t *params,           \
      const uint8_t *aad, uint32_t aadlen, const uint8_t *in, uint32_t inlen) {                   \
    return aead_one_shot(DIRECTION, out, outlen, tag, params, aad, aadlen, in, inlen);            \
  }

extern "C" {

// Gives vorn_chacha_enc_init, vorn_chacha_enc and their vorn_chacha20_poly1305_enc counterparts,
// eight functions per direction.
HEXRA_CHACHA(enc, kEncrypt)
HEXRA_CHACHA(dec, kDecrypt)

}  // extern "C"
