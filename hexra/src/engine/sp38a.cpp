// The SP 800-38A modes (ECB, CFB, OFB, CBC, CTR; feature 5): one layout for
// all five, the mode and direction in every frame, 16-byte blocks.
#include <cstring>

#include "cipher_stream.h"
#include "frames.h"
#include "hexra/engine.h"

namespace hexra::engine {
namespace {

// Runs five block cipher modes through one set of helpers, with the public functions stamped out
// by macros that differ in mode, direction and the init arguments they accept. A stream goes init,
// then update as often as needed, then final. The context carries the buffered partial block and
// its count between calls, while mode and direction come from the function called, so a stream
// must stay with the functions of one mode and direction. The one-shot form runs the same three
// steps on a local context.
static_assert(kSp38aInit.key.room == VORN_CIPHER_KEY_MAX);
// The block size below is taken from the frame's data room, so the context's buffer must have
// exactly that size to hold one block.
static_assert(kSp38aUpdate.room == sizeof(vorn_sp38a_ctx::buf));

constexpr std::uint32_t kBlock = kSp38aUpdate.room;

// These numbers travel in the frames as they are, so they belong to the protocol and must not be
// renumbered.
enum Mode : std::uint8_t { kEcb = 0, kCfb = 1, kOfb = 2, kCbc = 3, kCtr = 4 };

// Rebuilt for each update and final, pairing the shared frame layouts with the mode and direction
// that the context does not supply.
CipherStream stream(std::uint8_t mode, std::uint8_t direction) {
  return {kSp38aUpdate, kSp38aFinal, mode, direction};
}

// Hands the context's own bytes and count to the shared stream code, which is how input left over
// from one update reaches the next.
BlockBuffer buffer(vorn_sp38a_ctx &ctx) { return {ctx.buf, ctx.buflen, kBlock}; }

// Tests the stored count against the block size before update or final work with the buffer.
bool usable(const vorn_sp38a_ctx &ctx) { return valid_buffer(ctx.buflen, kBlock, kBlock); }

// The common start of the five modes. ECB comes in with a null iv and mode_param 0, CFB and OFB
// with an iv and mode_param 0, CBC and CTR with both from the caller.
vorn_status_t init(vorn_sp38a_ctx *ctx, std::uint8_t mode, std::uint8_t direction,
                   std::uint32_t cipher, const KeySelection &key, const std::uint8_t *iv,
                   std::uint8_t mode_param) noexcept {
  if (ctx == nullptr) return E_PARAM;
  // The key is checked before the context is touched, so a refused key leaves a context already in
  // use as it was.
  const vorn_status_t st = check_key(key, kSp38aInit.key.room);
  if (st != SUCCESS) return st;
  // Empties the block buffer by setting its count to 0. This comes before the exchange, so a
  // failed init has already discarded the previous stream's state.
  std::memset(ctx, 0, sizeof *ctx);
  CipherInit args;
  args.mode = mode;
  args.direction = direction;
  args.cipher = cipher;
  args.key = key;
  args.iv = iv;
  args.mode_param = mode_param;
  return send_cipher_init(kSp38aInit, args);
}

vorn_status_t update(vorn_sp38a_ctx *ctx, std::uint8_t mode, std::uint8_t direction,
                     std::uint8_t *out, std::uint32_t *outlen, const std::uint8_t *in,
                     std::uint32_t inlen) noexcept {
  // A null `in` is accepted with inlen 0, but `out` and `outlen` are required even then.
  if (ctx == nullptr || out == nullptr || outlen == nullptr || (in == nullptr && inlen != 0)) {
    return E_PARAM;
  }
  if (!usable(*ctx)) return E_PARAM;
  return cipher_update(stream(mode, direction), buffer(*ctx), {out, outlen}, in, inlen);
}

vorn_status_t final(vorn_sp38a_ctx *ctx, std::uint8_t mode, std::uint8_t direction,
                    std::uint8_t *out, std::uint32_t *outlen) noexcept {
  // No input is taken here: final works from what earlier updates left in the context's buffer.
  if (ctx == nullptr || out == nullptr || outlen == nullptr) return E_PARAM;
  if (!usable(*ctx)) return E_PARAM;
  return cipher_final(stream(mode, direction), buffer(*ctx), {out, outlen}, {});
}

// Init first; the output and input are checked only after it.
vorn_status_t one_shot(std::uint8_t mode, std::uint8_t direction, std::uint8_t *out,
                       std::uint32_t *outlen, const std::uint8_t *in, std::uint32_t inlen,
                       std::uint32_t cipher, const KeySelection &key, const std::uint8_t *iv,
                       std::uint8_t mode_param) noexcept {
  // outlen is needed first because it is set to 0 before anything can fail, so a caller reading it
  // after a refused key finds 0.
  if (outlen == nullptr) return E_PARAM;
  *outlen = 0;
  // Left uninitialised on purpose of order: init clears it, and a failed init returns before
  // update or final could read it.
  vorn_sp38a_ctx ctx;
  vorn_status_t st = init(&ctx, mode, direction, cipher, key, iv, mode_param);
  if (st != SUCCESS) return st;
  if (out == nullptr || (in == nullptr && inlen != 0)) return E_PARAM;
  // Counted apart from *outlen, as n is also the offset at which final goes on writing. It is
  // stored in *outlen even when update fails, so the caller sees how much was reported as written.
  std::uint32_t n = 0;
  st = update(&ctx, mode, direction, out, &n, in, inlen);
  *outlen = n;
  if (st != SUCCESS) return st;
  std::uint32_t m = 0;
  // Final reports its own bytes, not a running total. If update gave 16 and final gives 4, the 4
  // go to out + 16 and *outlen becomes 20.
  st = final(&ctx, mode, direction, out + n, &m);
  *outlen = n + m;
  return st;
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

// The streaming functions of one mode and direction.
#define HEXRA_SP38A_STREAM(dir, mode, MODE, DIRECTION)                                             \
  vorn_status_t vorn_##dir##_##mode##_update(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen,  \
                                             const uint8_t *in, uint32_t inlen) {                  \
    return update(ctx, MODE, DIRECTION, out, outlen, in, inlen);                                   \
  }                                                                                                \
  vorn_status_t vorn_##dir##_##mode##_final(vorn_sp38a_ctx *ctx, uint8_t *out, uint32_t *outlen) { \
    return final(ctx, MODE, DIRECTION, out, outlen);                                               \
  }

// Init and one-shot of a mode without IV (ECB).
#define HEXRA_SP38A_NO_IV(dir, mode, MODE, DIRECTION)                                             \
  HEXRA_SP38A_STREAM(dir, mode, MODE, DIRECTION)                                                  \
  vorn_status_t _vorn_##dir##_##mode##_init(vorn_sp38a_ctx *ctx, uint32_t cipher,                 \
                                            uint32_t keytype, uintptr_t keyaddr,                  \
                                            uint32_t keybits) {                                   \
    return init(ctx, MODE, DIRECTION, cipher, {keytype, keyaddr, keybits}, nullptr, 0);           \
  }                                                                                               \
  vorn_status_t _vorn_##dir##_##mode(uint8_t *out, uint32_t *outlen, const uint8_t *in,           \
                                     uint32_t inlen, uint32_t cipher, uint32_t keytype,           \
                                     uintptr_t keyaddr, uint32_t keybits) {                       \
    return one_shot(MODE, DIRECTION, out, outlen, in, inlen, cipher, {keytype, keyaddr, keybits}, \
                    nullptr, 0);                                                                  \
  }

// Init and one-shot of a mode with IV (CFB, OFB).
#define HEXRA_SP38A_IV(dir, mode, MODE, DIRECTION)                                                 \
  HEXRA_SP38A_STREAM(dir, mode, MODE, DIRECTION)                                                   \
  vorn_status_t _vorn_##dir##_##mode##_init(vorn_sp38a_ctx *ctx, uint32_t cipher,                  \
                                            uint32_t keytype, uintptr_t keyaddr, uint32_t keybits, \
                                            const uint8_t *iv) {                                   \
    return init(ctx, MODE, DIRECTION, cipher, {keytype, keyaddr, keybits}, iv, 0);                 \
  }                                                                                                \
  vorn_status_t _vorn_##dir##_##mode(uint8_t *out, uint32_t *outlen, const uint8_t *in,            \
                                     uint32_t inlen, uint32_t cipher, uint32_t keytype,            \
                                     uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv) {     \
    return one_shot(MODE, DIRECTION, out, outlen, in, inlen, cipher, {keytype, keyaddr, keybits},  \
                    iv, 0);                                                                        \
  }

// Init and one-shot of a mode with IV and mode parameter (CBC, CTR).
#define HEXRA_SP38A_IV_PARAM(dir, mode, MODE, DIRECTION)                                           \
  HEXRA_SP38A_STREAM(dir, mode, MODE, DIRECTION)                                                   \
  vorn_status_t _vorn_##dir##_##mode##_init(vorn_sp38a_ctx *ctx, uint32_t cipher,                  \
                                            uint32_t keytype, uintptr_t keyaddr, uint32_t keybits, \
                                            const uint8_t *iv, uint8_t modeparam) {                \
    return init(ctx, MODE, DIRECTION, cipher, {keytype, keyaddr, keybits}, iv, modeparam);         \
  }                                                                                                \
  vorn_status_t _vorn_##dir##_##mode(uint8_t *out, uint32_t *outlen, const uint8_t *in,            \
                                     uint32_t inlen, uint32_t cipher, uint32_t keytype,            \
                                     uintptr_t keyaddr, uint32_t keybits, const uint8_t *iv,       \
                                     uint8_t modeparam) {                                          \
    return one_shot(MODE, DIRECTION, out, outlen, in, inlen, cipher, {keytype, keyaddr, keybits},  \
                    iv, modeparam);                                                                \
  }

extern "C" {

// Each line defines four functions; this one gives vorn_enc_ecb_update, vorn_enc_ecb_final,
// _vorn_enc_ecb_init and _vorn_enc_ecb. The first two arguments only form the names and the last
// two set the behaviour, so the pairs must agree: enc with kEncrypt, ecb with kEcb. The expansions
// have to stay inside extern "C" to keep their C names.
HEXRA_SP38A_NO_IV(enc, ecb, kEcb, kEncrypt)
HEXRA_SP38A_NO_IV(dec, ecb, kEcb, kDecrypt)
HEXRA_SP38A_IV(enc, cfb, kCfb, kEncrypt)
HEXRA_SP38A_IV(dec, cfb, kCfb, kDecrypt)
HEXRA_SP38A_IV(enc, ofb, kOfb, kEncrypt)
HEXRA_SP38A_IV(dec, ofb, kOfb, kDecrypt)
HEXRA_SP38A_IV_PARAM(enc, cbc, kCbc, kEncrypt)
HEXRA_SP38A_IV_PARAM(dec, cbc, kCbc, kDecrypt)
HEXRA_SP38A_IV_PARAM(enc, ctr, kCtr, kEncrypt)
HEXRA_SP38A_IV_PARAM(dec, ctr, kCtr, kDecrypt)

}  // extern "C"
