// Key selection checks and the keyed init payload.
#include "key_select.h"

#include <cstring>

#include "send.h"

namespace hexra::engine {
namespace {
// Whole bytes holding `bits`, without 32-bit wrap-around.
std::uint64_t key_bytes(std::uint32_t bits) { return (std::uint64_t{bits} + 7u) / 8u; }
}  // namespace

vorn_status_t check_key(const KeySelection &key, std::uint32_t max_bytes) noexcept {
  if (key.type != 0) return SUCCESS;
  if (key.addr == 0 || key_bytes(key.bits) > max_bytes) return E_PARAM;
  return SUCCESS;
}

void put_key(const KeyFields &f, std::uint8_t *frame, const KeySelection &key) noexcept {
  put_u8(frame, f.type, key.type);
  put_u32(frame, f.bits, key.bits);
  if (key.type != 0) {
    put_u8(frame, f.slot, static_cast<std::uint32_t>(key.addr));
    return;
  }
  const auto n = static_cast<std::size_t>(key_bytes(key.bits));
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a plaintext key's address comes as an integer
  if (n != 0) std::memcpy(frame + f.bytes, reinterpret_cast<const std::uint8_t *>(key.addr), n);
}

void put_key(const KeyedInitFrame &f, std::uint8_t *frame, std::uint32_t algo_id,
             const KeySelection &key) noexcept {
  put_u8(frame, f.algo_id, algo_id);
  put_key(f.key, frame, key);
}

void put_slot(const SlotFields &f, std::uint8_t *frame, std::uint32_t type, std::uint32_t slot,
              std::uint32_t bits) noexcept {
  put_u8(frame, f.type, type);
  put_u8(frame, f.slot, slot);
  put_u32(frame, f.bits, bits);
}

}  // namespace hexra::engine
