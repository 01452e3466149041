// Keys the device holds, by key type and slot, in the state file
// key_slots.state: one "<type>.<slot>=<hex>" line per filled slot, rewritten
// atomically on every change. Filled by the control command `key-put` until
// the key-slot engine (feature 1) fills them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "frame.h"
#include "state_store.h"

namespace hexra::sim::engine {

inline constexpr std::uint8_t kKeyTypeSymmetric = 1;
inline constexpr std::size_t kSymmetricSlots = 16;
inline constexpr std::size_t kSymmetricKeyMax = 160;  // bytes; the largest HMAC key

// Whether (type, slot) names a slot the device has.
bool key_slot_exists(std::uint8_t type, std::size_t slot);
// The key in the slot; nothing for an empty slot. Throws std::runtime_error
// when the state file is damaged.
std::optional<Bytes> read_key_slot(const StateStore &store, std::uint8_t type, std::size_t slot);
// Fills the slot (replacing its key). The slot must exist; the key holds 1 to
// kSymmetricKeyMax bytes.
void write_key_slot(StateStore &store, std::uint8_t type, std::size_t slot,
                    std::span<const std::uint8_t> key);

}  // namespace hexra::sim::engine
