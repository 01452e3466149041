// The key selection of keyed engine inits: key type, key address or slot, and
// the key length in bits.
#pragma once

#include <cstdint>

#include "frames.h"
#include "hexra/status.h"

namespace hexra::engine {

struct KeySelection {
  std::uint32_t type;  // 0: key bytes at `addr`; otherwise a device key in slot `addr`
  std::uintptr_t addr;
  std::uint32_t bits;
};

// E_PARAM for a plaintext key without address or longer than `max_bytes`;
// device keys are not checked.
vorn_status_t check_key(const KeySelection &key, std::uint32_t max_bytes) noexcept;

// Writes the key selection at `f` into a frame begun with begin_frame. The
// key must have passed check_key with f.room.
void put_key(const KeyFields &f, std::uint8_t *frame, const KeySelection &key) noexcept;

// Writes identifier and key selection into a keyed init frame.
void put_key(const KeyedInitFrame &f, std::uint8_t *frame, std::uint32_t algo_id,
             const KeySelection &key) noexcept;

// Writes the slot an operation writes, reads or clears.
void put_slot(const SlotFields &f, std::uint8_t *frame, std::uint32_t type, std::uint32_t slot,
              std::uint32_t bits) noexcept;

}  // namespace hexra::engine
