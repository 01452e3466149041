// Keys the device holds, by key type and slot. Symmetric keys (type 1) and EC
// static private keys (type 6) live in the state file key_slots.state: one
// "<type>.<slot>=<hex>" line per filled slot, rewritten atomically on every
// change; the OTP key slots are "otp.<slot>" lines of the same file. EC
// ephemeral private keys (type 5) live in memory and go with the process.
// The same "<name>=<hex>" files serve the other persistent engine state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/key_values.h"
#include "frame.h"
#include "state_store.h"

namespace hexra::sim::engine {

inline constexpr std::uint8_t kKeyTypeSymmetric = 1;
inline constexpr std::uint8_t kKeyTypeEphemeral = 5;
inline constexpr std::uint8_t kKeyTypeStatic = 6;
inline constexpr std::size_t kKeySlots = 16;  // slots 0-15 of each key type
inline constexpr std::size_t kSymmetricSlots = kKeySlots;
inline constexpr std::size_t kSymmetricKeyMax = 160;  // bytes; the largest HMAC key
inline constexpr std::size_t kOtpKeySlots = 8;
inline constexpr std::size_t kOtpKeyMax = 256;

// Whether (type, slot) names a slot the device has.
bool key_slot_exists(std::uint8_t type, std::size_t slot);
// The key in the slot; nothing for an empty slot. Throws std::runtime_error
// when the state file is damaged.
std::optional<Bytes> read_key_slot(const StateStore &store, std::uint8_t type, std::size_t slot);
// Fills the slot (replacing its key). The slot must exist; the key holds 1 to
// kSymmetricKeyMax bytes.
void write_key_slot(StateStore &store, std::uint8_t type, std::size_t slot,
                    std::span<const std::uint8_t> key);
// Empties the slot (an empty one stays empty).
void clear_key_slot(StateStore &store, std::uint8_t type, std::size_t slot);

// Whether the OTP key slot holds a key; fills it (1 to kOtpKeyMax bytes).
bool otp_key_present(const StateStore &store, std::size_t slot);
void write_otp_key(StateStore &store, std::size_t slot, std::span<const std::uint8_t> key);

// Zeroization: every slot of the key types named, and the OTP key slots when
// `otp_keys`.
void clear_key_slots(StateStore &store, std::span<const std::uint8_t> types, bool otp_keys);

// The "<name>=<hex>" entries of a state file: nothing when it is missing;
// std::runtime_error when it is damaged.
std::vector<KeyValue> load_values(const StateStore &store, const char *file);
// Writes the entries atomically, then wipes them.
void save_values(StateStore &store, const char *file, std::vector<KeyValue> &entries);
void wipe_values(std::vector<KeyValue> &entries);
// One value of a state file, hex-decoded; std::runtime_error when it is not hex.
std::optional<Bytes> read_value(const StateStore &store, const char *file, const std::string &name);
// Sets one value (nothing: removes it), keeping the others.
void write_value(StateStore &store, const char *file, const std::string &name,
                 std::optional<std::span<const std::uint8_t>> value);

// A random value of `size` bytes made on first use and kept in the state file
// under `name` from then on.
Bytes persistent_random(StateStore &store, const char *file, const std::string &name,
                        std::size_t size);

}  // namespace hexra::sim::engine
