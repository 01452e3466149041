// Key derivation (feature 4): KDF with salt and info, key expansion with info
// only, password-based derivation. The derived key stays in the slot named;
// an input key given in the call is wiped from the shared buffer once sent.
#include <cstring>

#include "frames.h"
#include "hash_ids.h"
#include "hexra/engine.h"
#include "key_select.h"
#include "send.h"

namespace hexra::engine {
namespace {

static_assert(kKdf.key.room == VORN_KDF_KEY_MAX);
static_assert(kKdf.salt.room == VORN_KDF_SALT_MAX && kPbkdf.salt.room == VORN_KDF_SALT_MAX);
static_assert(kKdf.info.room == VORN_KDF_INFO_MAX);
static_assert(kKeyExpansion.info.room == VORN_KEXP_INFO_MAX);

constexpr std::uint32_t kBlockPrf = 2;  // PRF selector with a 16-byte output
constexpr std::uint32_t kBlockPrfIv = 16;

// A salt or info string: not sent when absent, whatever its length.
struct Optional {
  const std::uint8_t *bytes;
  std::uint32_t len;
};

// A null pointer passes with any length, because put_optional then copies nothing.
bool too_long(const Optional &o, const OptionalBytes &f) {
  return o.bytes != nullptr && o.len > f.room;
}

// The flag tells absent from empty: a null pointer gives flag 0, a valid pointer with length 0
// gives flag 1 and no bytes. The copy has no bound of its own, so too_long must have refused
// oversized input first.
void put_optional(const OptionalBytes &f, std::uint8_t *frame, const Optional &o) {
  put_u8(frame, f.flag, o.bytes != nullptr ? 1 : 0);
  if (o.bytes != nullptr && o.len != 0) std::memcpy(frame + f.bytes, o.bytes, o.len);
  put_u8(frame, f.length, o.len);
}

// The IV length the PRF selector and hash identifier imply.
vorn_status_t iv_length(std::uint32_t prf, std::uint32_t hash, std::uint32_t &len) {
  if (prf > kBlockPrf) return E_UNSUPPORT;
  // This selector fixes the length by itself, so the hash identifier is not looked at.
  if (prf == kBlockPrf) {
    len = kBlockPrfIv;
    return SUCCESS;
  }
  // known_hash goes first to keep the index inside the table. Identifiers 0 and 1 have digest 0,
  // from which no IV length can be taken; identifier 4 gives 48 bytes.
  if (!known_hash(hash) || kHashes[hash].digest == 0) return E_INVALID;
  len = kHashes[hash].digest;
  return SUCCESS;
}

struct Derivation {
  // The first three describe the derived key and its slot. All five have the same type, so the
  // compiler will not notice a swapped order in the initialisers below.
  std::uint32_t keytype, slot, keybits, prf, hash;
  KeySelection input;
};

// Validation shared by the three derivations, in order: the input key, then
// salt and info. The IV rules follow in the callers.
vorn_status_t check_inputs(const DeriveFrame &f, const KeySelection &input, const Optional &salt,
                           const Optional &info) {
  if (check_key(input, f.key.room) != SUCCESS) return E_PARAM;
  if (too_long(salt, f.salt) || too_long(info, f.info)) return E_PARAM;
  return SUCCESS;
}

void put_common(const DeriveFrame &f, std::uint8_t *frame, const Derivation &d) {
  put_slot(f.dest, frame, d.keytype, d.slot, d.keybits);
  put_u8(frame, f.prf, d.prf);
  put_u8(frame, f.hash, d.hash);
  put_key(f.key, frame, d.input);
}

vorn_status_t exchange_and_wipe(const DeriveFrame &f, std::uint8_t *frame,
                                const KeySelection &input) {
  const vorn_status_t st = exchange_frame(f.frame, frame);
  // Type 0 is the case in which put_key copied key bytes into the frame; for a device key it wrote
  // none. The whole room is wiped, whatever the exchange returned.
  if (input.type == 0) wipe(frame + f.key.bytes, f.key.room);
  return st;
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

vorn_status_t _vorn_kdf(uint32_t keytype, uint32_t slot, uint32_t keybits, uint32_t prf,
                        uint32_t hash, uint32_t feedback, const uint8_t *iv, uint32_t param1,
                        uint32_t param2, uint32_t ikeytype, uintptr_t ikeyaddr, uint32_t ikeybits,
                        const uint8_t *salt, uint32_t saltlen, const uint8_t *info,
                        uint32_t infolen) {
  const Derivation d{keytype, slot, keybits, prf, hash, {ikeytype, ikeyaddr, ikeybits}};
  const Optional s{salt, saltlen}, i{info, infolen};
  vorn_status_t st = check_inputs(kKdf, d.input, s, i);
  if (st != SUCCESS) return st;
  std::uint32_t ivlen = 0;
  // Without feedback ivlen stays 0 and iv is ignored. With it the IV is required, and the caller
  // must supply as many bytes as iv_length gives, since no length is passed in.
  if (feedback != 0) {
    if (iv == nullptr) return E_PARAM;
    st = iv_length(prf, hash, ivlen);
    if (st != SUCCESS) return st;
  }
  // All checks are done before the frame is begun, so a refused call puts no key bytes in the
  // shared buffer.
  std::uint8_t *frame = begin_frame(kKdf.frame);
  put_common(kKdf, frame, d);
  put_u8(frame, kKdf.feedback, feedback);
  if (ivlen != 0) std::memcpy(frame + kKdf.iv, iv, ivlen);
  put_u32(frame, kKdf.param1, param1);
  put_u32(frame, kKdf.param2, param2);
  put_optional(kKdf.salt, frame, s);
  put_optional(kKdf.info, frame, i);
  return exchange_and_wipe(kKdf, frame, d.input);
}

vorn_status_t _vorn_key_expansion(uint32_t keytype, uint32_t slot, uint32_t keybits, uint32_t prf,
                                  uint32_t hash, uint32_t feedback, const uint8_t *iv,
                                  uint32_t param1, uint32_t param2, uint32_t ikeytype,
                                  uintptr_t ikeyaddr, uint32_t ikeybits, const uint8_t *info,
                                  uint32_t infolen) {
  const Derivation d{keytype, slot, keybits, prf, hash, {ikeytype, ikeyaddr, ikeybits}};
  const Optional i{info, infolen};
  vorn_status_t st = check_inputs(kKeyExpansion, d.input, {nullptr, 0}, i);
  if (st != SUCCESS) return st;
  // Unlike in _vorn_kdf, a missing IV is no error under feedback: the flag in the frame reports it
  // as absent, and prf and hash then go to the device unchecked.
  const bool send_iv = feedback != 0 && iv != nullptr;
  std::uint32_t ivlen = 0;
  if (send_iv) {
    st = iv_length(prf, hash, ivlen);
    if (st != SUCCESS) return st;
  }
  std::uint8_t *frame = begin_frame(kKeyExpansion.frame);
  put_common(kKeyExpansion, frame, d);
  put_u8(frame, kKeyExpansion.feedback, feedback);
  put_u8(frame, kKeyExpansion.iv_flag, send_iv ? 1 : 0);
  if (send_iv) std::memcpy(frame + kKeyExpansion.iv, iv, ivlen);
  put_u32(frame, kKeyExpansion.param1, param1);
  put_u32(frame, kKeyExpansion.param2, param2);
  put_optional(kKeyExpansion.info, frame, i);
  return exchange_and_wipe(kKeyExpansion, frame, d.input);
}

vorn_status_t _vorn_pbkdf(uint32_t keytype, uint32_t slot, uint32_t keybits, uint32_t prf,
                          uint32_t hash, uint32_t iterations, uint32_t ikeytype, uintptr_t ikeyaddr,
                          uint32_t ikeybits, const uint8_t *salt, uint32_t saltlen) {
  const Derivation d{keytype, slot, keybits, prf, hash, {ikeytype, ikeyaddr, ikeybits}};
  const Optional s{salt, saltlen};
  // This derivation has no info, and the null pair passes the length check. prf, hash and
  // iterations are sent as given, so judging them is left to the device.
  const vorn_status_t st = check_inputs(kPbkdf, d.input, s, {nullptr, 0});
  if (st != SUCCESS) return st;
  std::uint8_t *frame = begin_frame(kPbkdf.frame);
  put_common(kPbkdf, frame, d);
  put_u32(frame, kPbkdf.iterations, iterations);
  put_optional(kPbkdf.salt, frame, s);
  return exchange_and_wipe(kPbkdf, frame, d.input);
}

}  // extern "C"
