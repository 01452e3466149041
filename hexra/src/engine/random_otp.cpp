// Random words and maintenance (feature 0), OTP memory (feature 0) and the
// DRBG (feature 6). Single exchanges; byte strings are copied for exactly
// their length.
#include <cstring>

#include "frames.h"
#include "hexra/engine.h"
#include "send.h"

namespace hexra::engine {
namespace {

// Turns random, DRBG and OTP calls into one request and one reply through the shared frame buffer.
// Functions that take buffers check pointers and lengths first, so a refused call exchanges
// nothing. send_frame then writes the header, lets a lambda fill the payload and runs the
// exchange; reply bytes are read back from that same buffer after SUCCESS. They must be copied out
// before the next request reuses it. These assertions tie the frame layouts to the public limits,
// so a length that passes its check also fits its field.
static_assert(kRandWords.out_room == 4 * VORN_RAND_WORDS_MAX);
static_assert(kReadOtp.out_room == VORN_OTP_IO_MAX && kProgramOtp.room == VORN_OTP_IO_MAX);
static_assert(kKey2Otp.room == VORN_OTP_KEY_MAX);
static_assert(kDrbgInstantiate.nonce.room == VORN_DRBG_NONCE_MAX);
static_assert(kDrbgInstantiate.pstr.room == VORN_DRBG_PSTR_MAX);
static_assert(kDrbgReseed.adin.room == VORN_DRBG_ADIN_MAX);
static_assert(kDrbgGenerate.adin.room == VORN_DRBG_ADIN_MAX);
static_assert(kDrbgGenerate.out_room * 8 == VORN_DRBG_BITS_MAX);

// Rounds up to whole bytes: 9 bits need 2. The sum is widened to 64 bits because 0xFFFFFFFF + 7
// would wrap to 6 in 32 bits and give 0 bytes, letting a huge bit count pass the room checks.
std::uint64_t bytes_of(std::uint32_t bits) { return (std::uint64_t{bits} + 7u) / 8u; }

// A byte string with its length: too long, or missing though counted.
bool bad_string(const std::uint8_t *p, std::uint32_t len, std::uint32_t max) {
  // A null pointer with length 0 passes as an empty string; put_string then sends the length 0 and
  // copies nothing.
  return len > max || (p == nullptr && len != 0);
}

// Its length byte and bytes (the DRBG strings carry no flag).
void put_string(const OptionalBytes &f, std::uint8_t *frame, const std::uint8_t *p,
                std::uint32_t len) {
  put_u8(frame, f.length, len);
  if (len != 0) std::memcpy(frame + f.bytes, p, len);
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

vorn_status_t vorn_rand(uint8_t *out, uint32_t numwords) {
  // The limit also bounds the copy below, since the reply's room is exactly four bytes per
  // permitted word. Zero words pass and still make an exchange.
  if (out == nullptr || numwords > VORN_RAND_WORDS_MAX) return E_PARAM;
  const vorn_status_t st = send_frame(
      kRandWords.frame, [&](std::uint8_t *frame) { put_u8(frame, kRandWords.a, numwords); });
  if (st != SUCCESS) return st;
  if (numwords != 0) {
    std::memcpy(out, cmd_buf_ptr_get() + kRandWords.out, std::size_t{4} * numwords);
  }
  return SUCCESS;
}

vorn_status_t vorn_drbg_instantiate(uint32_t mech, uint32_t strength, uint32_t option,
                                    const uint8_t *nonce, uint32_t noncelen, const uint8_t *pstr,
                                    uint32_t pstrlen) {
  const DrbgInstantiateFrame &f = kDrbgInstantiate;
  // Both strings are checked before the frame is begun, because put_string copies without a bound
  // of its own.
  if (bad_string(nonce, noncelen, f.nonce.room) || bad_string(pstr, pstrlen, f.pstr.room)) {
    return E_PARAM;
  }
  return send_frame(f.frame, [&](std::uint8_t *frame) {
    put_u8(frame, f.mechanism, mech);
    put_u32(frame, f.strength, strength);
    put_u8(frame, f.option, option);
    put_string(f.nonce, frame, nonce, noncelen);
    put_string(f.pstr, frame, pstr, pstrlen);
  });
}

vorn_status_t vorn_drbg_reseed(uint32_t option, const uint8_t *adin, uint32_t adinlen) {
  const DrbgFrame &f = kDrbgReseed;
  if (bad_string(adin, adinlen, f.adin.room)) return E_PARAM;
  return send_frame(f.frame, [&](std::uint8_t *frame) {
    put_u8(frame, f.option1, option);
    put_string(f.adin, frame, adin, adinlen);
  });
}

// outbits goes out as given; the size of the copy comes from the bit count in the reply, which is
// checked twice before `out` is written.
vorn_status_t vorn_drbg_generate(uint8_t *out, uint32_t outbits, uint32_t option1, uint32_t option2,
                                 const uint8_t *adin, uint32_t adinlen, uint32_t option3) {
  const DrbgFrame &f = kDrbgGenerate;
  if (out == nullptr || bad_string(adin, adinlen, f.adin.room)) return E_PARAM;
  const vorn_status_t st = send_frame(f.frame, [&](std::uint8_t *frame) {
    put_u32(frame, f.bits, outbits);
    put_u8(frame, f.option1, option1);
    put_u8(frame, f.option2, option2);
    put_string(f.adin, frame, adin, adinlen);
    put_u8(frame, f.option3, option3);
  });
  if (st != SUCCESS) return st;
  std::uint8_t *frame = cmd_buf_ptr_get();
  const std::uint32_t delivered = get_u32(frame, f.out_bits);
  // Keeps the copy inside the reply's room, which holds VORN_DRBG_BITS_MAX / 8 bytes.
  if (delivered > VORN_DRBG_BITS_MAX) return E_PARAM;
  // `out` is sized for what was asked: more would run past it.
  const std::uint64_t n = bytes_of(delivered);
  // Compared in bytes, not bits: with 9 bits asked, a reply of 16 still fits the 2 bytes of `out`,
  // while 17 would need 3 and gives E_OVERFLOW.
  if (n > bytes_of(outbits)) return E_OVERFLOW;
  if (n != 0) std::memcpy(out, frame + f.out, static_cast<std::size_t>(n));
  // Clears the whole output room, not just n bytes, so the generated bytes do not stay behind in
  // the shared buffer.
  wipe(frame + f.out, f.out_room);
  return SUCCESS;
}

vorn_status_t vorn_drbg_uninstantiate(void) { return send_frame(kDrbgUninstantiate); }

vorn_status_t vorn_read_otp(uint8_t *out, uint32_t len, uint32_t addr) {
  if (out == nullptr || len > kReadOtp.out_room) return E_PARAM;
  const vorn_status_t st = send_frame(kReadOtp.frame, [&](std::uint8_t *frame) {
    put_u32(frame, kReadOtp.a, len);
    put_u16(frame, kReadOtp.b, addr);
  });
  if (st != SUCCESS) return st;
  if (len != 0) std::memcpy(out, cmd_buf_ptr_get() + kReadOtp.out, len);
  return SUCCESS;
}

vorn_status_t vorn_program_otp(const uint8_t *in, uint32_t len, uint32_t addr) {
  // Unlike the DRBG strings, a null `in` is refused even when len is 0.
  if (in == nullptr || len > kProgramOtp.room) return E_PARAM;
  return send_frame(kProgramOtp.frame, [&](std::uint8_t *frame) {
    put_u32(frame, kProgramOtp.a, len);
    put_u16(frame, kProgramOtp.b, addr);
    if (len != 0) std::memcpy(frame + kProgramOtp.bytes, in, len);
  });
}

uint32_t vorn_get_otp_rwlck(uint32_t addr) {
  const vorn_status_t st = send_frame(
      kOtpLockState.frame, [&](std::uint8_t *frame) { put_u16(frame, kOtpLockState.a, addr); });
  // The return value is the lock state itself, so a failed exchange has to be folded into this
  // value and its status is lost to the caller.
  if (st != SUCCESS) return VORN_OTP_LOCK_UNKNOWN;
  return cmd_buf_ptr_get()[kOtpLockState.out];
}

vorn_status_t vorn_lock_otp(uint32_t addr, uint32_t len, uint32_t lock) {
  return send_frame(kLockOtp.frame, [&](std::uint8_t *frame) {
    put_u16(frame, kLockOtp.a, addr);
    put_u32(frame, kLockOtp.b, len);
    put_u8(frame, kLockOtp.c, lock);
  });
}

vorn_status_t vorn_program_key2otp(uint32_t slot, const uint8_t *key, uint32_t keybits) {
  // The room check works on the rounded-up byte count, and n is narrowed to size_t after it has
  // passed.
  if (key == nullptr || bytes_of(keybits) > kKey2Otp.room) return E_PARAM;
  const auto n = static_cast<std::size_t>(bytes_of(keybits));
  // Begun and exchanged by hand instead of through send_frame, which keeps the frame pointer at
  // hand for wiping the key afterwards.
  std::uint8_t *frame = begin_frame(kKey2Otp.frame);
  put_u8(frame, kKey2Otp.a, slot);
  put_u32(frame, kKey2Otp.b, keybits);
  if (n != 0) std::memcpy(frame + kKey2Otp.bytes, key, n);
  const vorn_status_t st = exchange_frame(kKey2Otp.frame, frame);
  // Runs whether or not the exchange succeeded; the status is saved first so that it can still be
  // returned.
  wipe(frame + kKey2Otp.bytes, kKey2Otp.room);
  return st;
}

vorn_status_t vorn_zeroize(uint32_t target) {
  return send_frame(kZeroize.frame,
                    [&](std::uint8_t *frame) { put_u8(frame, kZeroize.a, target); });
}

vorn_status_t vorn_post_mask(uint64_t mask) {
  return send_frame(kPostMask.frame,
                    [&](std::uint8_t *frame) { put_u64(frame, kPostMask.a, mask); });
}

}  // extern "C"
