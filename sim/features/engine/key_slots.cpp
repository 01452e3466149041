#include "features/engine/key_slots.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "common/key_values.h"
#include "hex.h"

namespace hexra::sim::engine {

namespace {

constexpr const char *kFile = "key_slots.state";

std::string slot_name(std::uint8_t type, std::size_t slot) {
  return std::to_string(type) + "." + std::to_string(slot);
}

std::vector<KeyValue> load(const StateStore &store) {
  auto text = store.read(kFile);
  if (!text) {
    return {};
  }
  auto entries = parse_key_values(
      std::span(reinterpret_cast<const std::uint8_t *>(text->data()), text->size()));
  OPENSSL_cleanse(text->data(), text->size());
  if (!entries) {
    throw std::runtime_error(std::string(kFile) + " is damaged");
  }
  return std::move(*entries);
}

void wipe(std::vector<KeyValue> &entries) {
  for (KeyValue &entry : entries) {
    OPENSSL_cleanse(entry.value.data(), entry.value.size());
  }
}

}  // namespace

bool key_slot_exists(std::uint8_t type, std::size_t slot) {
  return type == kKeyTypeSymmetric && slot < kSymmetricSlots;
}

std::optional<Bytes> read_key_slot(const StateStore &store, std::uint8_t type, std::size_t slot) {
  if (!key_slot_exists(type, slot)) {
    return std::nullopt;
  }
  std::vector<KeyValue> entries = load(store);
  const std::string *text = find_value(entries, slot_name(type, slot));
  std::optional<Bytes> key;
  if (text != nullptr) {
    key = parse_hex(*text);
    if (!key || key->empty() || key->size() > kSymmetricKeyMax) {
      wipe(entries);
      throw std::runtime_error(std::string(kFile) + ": bad key in slot " + slot_name(type, slot));
    }
  }
  wipe(entries);
  return key;
}

void write_key_slot(StateStore &store, std::uint8_t type, std::size_t slot,
                    std::span<const std::uint8_t> key) {
  if (!key_slot_exists(type, slot) || key.empty() || key.size() > kSymmetricKeyMax) {
    throw std::invalid_argument("no such key slot or bad key length");
  }
  std::vector<KeyValue> entries = load(store);
  std::string name = slot_name(type, slot);
  bool replaced = false;
  for (KeyValue &entry : entries) {
    if (entry.key == name) {
      OPENSSL_cleanse(entry.value.data(), entry.value.size());
      entry.value = to_hex(key);
      replaced = true;
    }
  }
  if (!replaced) {
    entries.push_back({name, to_hex(key)});
  }
  std::string text = format_key_values(entries);
  wipe(entries);
  store.write(kFile, text);
  OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace hexra::sim::engine
