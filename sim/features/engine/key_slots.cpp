/*
 * Keeps named byte strings in state files as hex text and builds the device's key slots on top of
 * them. A change loads the whole file, edits the entries in memory and writes them all back, so
 * two overlapping changes would lose one of them. Type 5 keys skip the files and sit in a
 * per-device array. Buffers that held key text are wiped once used, while the decoded Bytes handed
 * out are the caller's to wipe.
 */
#include "features/engine/key_slots.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "features/engine/common.h"
#include "hex.h"

namespace hexra::sim::engine {

namespace {

constexpr const char *kFile = "key_slots.state";

// Type 6, slot 3 gives "6.3". clear_key_slots picks entries by the part up to the dot, so the two
// must change together.
std::string slot_name(std::uint8_t type, std::size_t slot) {
  return std::to_string(type) + "." + std::to_string(slot);
}

std::string otp_name(std::size_t slot) { return "otp." + std::to_string(slot); }

// Type 5 keys: in memory only.
struct EphemeralKeys {
  std::array<std::optional<SecretBytes>, kKeySlots> slots;
};

EphemeralKeys &ephemeral(const StateStore &store) { return device_local<EphemeralKeys>(store); }

}  // namespace

std::vector<KeyValue> load_values(const StateStore &store, const char *file) {
  auto text = store.read(file);
  if (!text) {
    return {};
  }
  auto entries = parse_key_values(
      std::span(reinterpret_cast<const std::uint8_t *>(text->data()), text->size()));
  // Wiped before the check below, so the hex keys do not stay in memory when the file is damaged
  // either.
  OPENSSL_cleanse(text->data(), text->size());
  if (!entries) {
    throw std::runtime_error(std::string(file) + " is damaged");
  }
  // Moving hands over the vector itself, without a second copy of the key text.
  return std::move(*entries);
}

void wipe_values(std::vector<KeyValue> &entries) {
  for (KeyValue &entry : entries) {
    OPENSSL_cleanse(entry.value.data(), entry.value.size());
  }
}

void save_values(StateStore &store, const char *file, std::vector<KeyValue> &entries) {
  std::string text = format_key_values(entries);
  // After this the caller's entries hold no usable values, even if the write throws.
  wipe_values(entries);
  store.write(file, text);
  OPENSSL_cleanse(text.data(), text.size());
}

std::optional<Bytes> read_value(const StateStore &store, const char *file,
                                const std::string &name) {
  std::vector<KeyValue> entries = load_values(store, file);
  const std::string *text = find_value(entries, name);
  std::optional<Bytes> value;
  if (text != nullptr) {
    value = parse_hex(*text);
    if (!value) {
      wipe_values(entries);
      throw std::runtime_error(std::string(file) + ": bad value of " + name);
    }
  }
  wipe_values(entries);
  return value;
}

void write_value(StateStore &store, const char *file, const std::string &name,
                 std::optional<std::span<const std::uint8_t>> value) {
  std::vector<KeyValue> entries = load_values(store, file);
  bool found = false;
  for (KeyValue &entry : entries) {
    if (entry.key == name) {
      // The old key is wiped first because the assignment may free its buffer or leave part of it
      // behind. The loop does not stop at a match, so every entry of that name changes.
      OPENSSL_cleanse(entry.value.data(), entry.value.size());
      found = true;
      if (value) {
        entry.value = to_hex(*value);
      }
    }
  }
  if (!value) {
    std::erase_if(entries, [&](const KeyValue &entry) { return entry.key == name; });
  } else if (!found) {
    entries.push_back({name, to_hex(*value)});
  }
  save_values(store, file, entries);
}

Bytes persistent_random(StateStore &store, const char *file, const std::string &name,
                        std::size_t size) {
  std::optional<Bytes> value = read_value(store, file, name);
  // A stored value of another size is an error and is not replaced: a new random value would
  // silently differ from the one used so far.
  if (value && value->size() == size) {
    return std::move(*value);
  }
  if (value) {
    OPENSSL_cleanse(value->data(), value->size());
    throw std::runtime_error(std::string(file) + ": bad value of " + name);
  }
  Bytes made(size);
  if (RAND_priv_bytes(made.data(), static_cast<int>(size)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  // Stored before it is returned, so a failed write throws and no caller works with a value that
  // the next call would not find.
  write_value(store, file, name, std::span<const std::uint8_t>(made));
  return made;
}

bool key_slot_exists(std::uint8_t type, std::size_t slot) {
  return (type == kKeyTypeSymmetric || type == kKeyTypeEphemeral || type == kKeyTypeStatic) &&
         slot < kKeySlots;
}

std::optional<Bytes> read_key_slot(const StateStore &store, std::uint8_t type, std::size_t slot) {
  if (!key_slot_exists(type, slot)) {
    return std::nullopt;
  }
  if (type == kKeyTypeEphemeral) {
    const auto &key = ephemeral(store).slots[slot];
    if (!key) {
      return std::nullopt;
    }
    return Bytes(key->span().begin(), key->span().end());
  }
  std::optional<Bytes> key = read_value(store, kFile, slot_name(type, slot));
  // write_key_slot stores 1 to 160 bytes, so any other length did not come from it.
  if (key && (key->empty() || key->size() > kSymmetricKeyMax)) {
    OPENSSL_cleanse(key->data(), key->size());
    throw std::runtime_error(std::string(kFile) + ": bad key in slot " + slot_name(type, slot));
  }
  return key;
}

void write_key_slot(StateStore &store, std::uint8_t type, std::size_t slot,
                    std::span<const std::uint8_t> key) {
  if (!key_slot_exists(type, slot) || key.empty() || key.size() > kSymmetricKeyMax) {
    throw std::invalid_argument("no such key slot or bad key length");
  }
  if (type == kKeyTypeEphemeral) {
    ephemeral(store).slots[slot].emplace(key);
    return;
  }
  write_value(store, kFile, slot_name(type, slot), key);
}

void clear_key_slot(StateStore &store, std::uint8_t type, std::size_t slot) {
  if (!key_slot_exists(type, slot)) {
    throw std::invalid_argument("no such key slot");
  }
  if (type == kKeyTypeEphemeral) {
    ephemeral(store).slots[slot].reset();
    return;
  }
  // Removes the line; for an empty slot the file is still rewritten, with the same entries.
  write_value(store, kFile, slot_name(type, slot), std::nullopt);
}

bool otp_key_present(const StateStore &store, std::size_t slot) {
  std::optional<Bytes> key = read_value(store, kFile, otp_name(slot));
  if (key) {
    OPENSSL_cleanse(key->data(), key->size());
  }
  return key.has_value();
}

void write_otp_key(StateStore &store, std::size_t slot, std::span<const std::uint8_t> key) {
  // OTP keys may have up to 256 bytes, more than the 160 of write_key_slot, hence the separate
  // check.
  if (slot >= kOtpKeySlots || key.empty() || key.size() > kOtpKeyMax) {
    throw std::invalid_argument("no such OTP key slot or bad key length");
  }
  write_value(store, kFile, otp_name(slot), key);
}

void clear_key_slots(StateStore &store, std::span<const std::uint8_t> types, bool otp_keys) {
  auto named = [&](std::uint8_t type) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  // Done before the file is read, so these keys are gone even if load_values throws.
  if (named(kKeyTypeEphemeral)) {
    for (auto &key : ephemeral(store).slots) {
      key.reset();
    }
  }
  std::vector<KeyValue> entries = load_values(store, kFile);
  // The dot in the prefix keeps "1." from matching a name such as "16.2". Names outside the three
  // groups stay. A value is wiped here, before the erase moves other entries over it.
  std::erase_if(entries, [&](KeyValue &entry) {
    bool otp = entry.key.starts_with("otp.");
    bool gone = otp ? otp_keys
                    : (named(kKeyTypeSymmetric) && entry.key.starts_with("1.")) ||
                          (named(kKeyTypeStatic) && entry.key.starts_with("6."));
    if (gone) {
      OPENSSL_cleanse(entry.value.data(), entry.value.size());
    }
    return gone;
  });
  // One write covers all the chosen types, so the file never holds a half-cleared set.
  save_values(store, kFile, entries);
}

}  // namespace hexra::sim::engine
