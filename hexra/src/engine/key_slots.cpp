// Key slots (feature 1): import in the clear or wrapped, export wrapped,
// clear. One exchange each; key bytes left in the shared buffer are wiped.
#include <cstring>

#include "frames.h"
#include "hexra/engine.h"
#include "key_select.h"
#include "send.h"

namespace hexra::engine {
namespace {

static_assert(kImportPlain.room == VORN_PLAIN_KEY_MAX);
static_assert(kImportWrapped.room == VORN_WRAPPED_KEY_MAX);
static_assert(kExportWrapped.room == VORN_WRAPPED_KEY_MAX);
// put_wrap copies iv_room bytes, so this must equal the length the public header gives to callers.
static_assert(kImportWrapped.wrap.iv_room == VORN_KEY_IV_LEN);

// Key bytes of a keybits-bit key, without 32-bit wrap-around.
std::uint64_t key_bytes(std::uint32_t bits) { return (std::uint64_t{bits} + 7u) / 8u; }

// Length of the wrapped form of a keybits-bit key under `mode`.
std::uint64_t wrapped_bytes(std::uint32_t mode, std::uint32_t bits) {
  // Worked for 160 bits, n = 20: modes 1 and 3 give 28; modes 2 and 4 round up to 24 and add 8,
  // giving 32. Any other mode keeps the length at 20.
  const std::uint64_t n = key_bytes(bits);
  switch (mode) {
    case 1:
    case 3: return n + 8;
    case 2:
    case 4: return (n + 7) / 8 * 8 + 8;
    default: return n;
  }
}

void put_wrap(const WrapFields &f, std::uint8_t *frame, std::uint32_t kekslot,
              std::uint32_t kekbits, std::uint32_t mode, const std::uint8_t *iv) {
  put_u8(frame, f.kek_slot, kekslot);
  put_u32(frame, f.kek_bits, kekbits);
  put_u8(frame, f.mode, mode);
  // iv has no length argument: when it is not null, iv_room bytes are read from it in every mode.
  put_u8(frame, f.iv_flag, iv != nullptr ? 1 : 0);
  if (iv != nullptr) std::memcpy(frame + f.iv, iv, f.iv_room);
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

vorn_status_t vorn_import_plaintext_key(uint32_t keytype, uint32_t slot, const uint8_t *key,
                                        uint32_t keybits) {
  // The limit is tested on the 64-bit value before the cast. 0xFFFFFFFF bits come to 536870912
  // bytes and stay that large, where a 32-bit sum would wrap and give 0 bytes.
  if (key == nullptr || key_bytes(keybits) > kImportPlain.room) return E_PARAM;
  const auto n = static_cast<std::size_t>(key_bytes(keybits));
  std::uint8_t *frame = begin_frame(kImportPlain.frame);
  put_slot(kImportPlain.dest, frame, keytype, slot, keybits);
  std::memcpy(frame + kImportPlain.key, key, n);
  const vorn_status_t st = exchange_frame(kImportPlain.frame, frame);
  // Wiped over the whole room and before the status is returned, so a failed import leaves no key
  // bytes in this field either.
  wipe(frame + kImportPlain.key, kImportPlain.room);
  return st;
}

vorn_status_t vorn_import_wrapped_key(uint32_t keytype, uint32_t slot, const uint8_t *key,
                                      uint32_t keybits, uint32_t kekslot, uint32_t kekbits,
                                      uint32_t wrapmode, const uint8_t *iv) {
  const std::uint64_t w = wrapped_bytes(wrapmode, keybits);
  // w, not the plain key length, is what gets read from key: a 256-bit key in mode 1 needs 40
  // bytes from the caller.
  if (key == nullptr || w > kImportWrapped.room) return E_PARAM;
  std::uint8_t *frame = begin_frame(kImportWrapped.frame);
  put_slot(kImportWrapped.dest, frame, keytype, slot, keybits);
  std::memcpy(frame + kImportWrapped.key, key, static_cast<std::size_t>(w));
  put_wrap(kImportWrapped.wrap, frame, kekslot, kekbits, wrapmode, iv);
  const vorn_status_t st = exchange_frame(kImportWrapped.frame, frame);
  wipe(frame + kImportWrapped.key, kImportWrapped.room);
  return st;
}

vorn_status_t vorn_export_wrapped_key(uint32_t keytype, uint32_t slot, uint8_t *out,
                                      uint32_t keybits, uint32_t kekslot, uint32_t kekbits,
                                      uint32_t wrapmode, const uint8_t *iv) {
  const std::uint64_t w = wrapped_bytes(wrapmode, keybits);
  // out carries no size, so the caller must provide w bytes; this check only keeps w inside the
  // reply field.
  if (out == nullptr || w > kExportWrapped.room) return E_PARAM;
  std::uint8_t *frame = begin_frame(kExportWrapped.frame);
  put_slot(kExportWrapped.dest, frame, keytype, slot, keybits);
  put_wrap(kExportWrapped.wrap, frame, kekslot, kekbits, wrapmode, iv);
  const vorn_status_t st = exchange_frame(kExportWrapped.frame, frame);
  if (st != SUCCESS) return st;
  // The reply has no length of its own: exactly W bytes are the caller's.
  std::memcpy(out, frame + kExportWrapped.key, static_cast<std::size_t>(w));
  // Must follow the copy, which reads from the same field.
  wipe(frame + kExportWrapped.key, kExportWrapped.room);
  return SUCCESS;
}

vorn_status_t vorn_clear_key(uint32_t keytype, uint32_t slot, uint32_t keybits) {
  // No key bytes travel here, so nothing is wiped; type and slot are passed on unchecked.
  return send_frame(kClearKey.frame, [&](std::uint8_t *frame) {
    put_slot(kClearKey.dest, frame, keytype, slot, keybits);
  });
}

}  // extern "C"
