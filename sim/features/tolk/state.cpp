/*
 * Turns the engine's persistent state into a list of key=value entries and rebuilds it from such
 * text. format_state and parse_state share no table of names, so a field added or renamed in one
 * must be changed in the other too. Reading goes through Reader, which notes a failed conversion
 * in one flag and carries on. parse_state looks at that flag once, after the last field, so a file
 * is accepted whole or not at all.
 */
#include "features/tolk/state.h"

#include <vector>

#include "common/key_values.h"
#include "common/numbers.h"
#include "hex.h"

namespace hexra::sim::tolk {

namespace {

// Names one field of a key slot: slot 3 and "label" give "key3.label".
std::string slot_key(std::size_t slot, const char *field) {
  return "key" + std::to_string(slot) + "." + field;
}

// Typed lookups over the parsed entries. A bad value clears ok_ for good and yields a placeholder,
// so results may be used only once ok() has been checked after the last read.
class Reader {
 public:
  explicit Reader(std::vector<KeyValue> entries) : entries_(std::move(entries)) {}
  bool ok() const { return ok_; }
  bool has(const std::string &key) const { return find_value(entries_, key) != nullptr; }

  // An absent key yields the fallback and is no error; a present but malformed one yields 0 and
  // fails the whole parse.
  std::uint32_t number(const std::string &key, std::uint32_t fallback) {
    const std::string *text = find_value(entries_, key);
    if (text == nullptr) {
      return fallback;
    }
    auto value = parse_unsigned(*text, UINT32_MAX);
    ok_ = ok_ && value.has_value();
    return static_cast<std::uint32_t>(value.value_or(0));
  }

  Bytes bytes(const std::string &key) {
    const std::string *text = find_value(entries_, key);
    if (text == nullptr) {
      return {};
    }
    auto value = parse_hex(*text);
    ok_ = ok_ && value.has_value();
    return value.value_or(Bytes{});
  }

  // Unlike bytes(), this also fails on an absent key, because the empty result has the wrong
  // length. Optional fields therefore need a has() test first, as "pin" gets.
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed(const std::string &key) {
    Bytes value = bytes(key);
    std::array<std::uint8_t, N> out{};
    ok_ = ok_ && value.size() == N;
    if (value.size() == N) {
      std::copy(value.begin(), value.end(), out.begin());
    }
    return out;
  }

  std::string text(const std::string &key) {
    const std::string *value = find_value(entries_, key);
    return value ? *value : std::string();
  }

 private:
  std::vector<KeyValue> entries_;
  bool ok_ = true;
};

}  // namespace

std::string format_state(const PersistentState &state) {
  std::vector<KeyValue> out;
  out.push_back({"dik", to_hex(state.dik_der)});
  // No line is written while no PIN is set; its absence is how parse_state tells "not set" from a
  // hash.
  if (state.pin_hash) {
    out.push_back({"pin", to_hex(*state.pin_hash)});
  }
  out.push_back({"retries", std::to_string(state.retries)});
  out.push_back({"dik_counter", std::to_string(state.dik_counter)});
  out.push_back({"generations", std::to_string(state.generations)});
  out.push_back({"chain_locked", state.chain_locked ? "1" : "0"});
  for (const auto &[slot, der] : state.certificates) {
    out.push_back({"cert" + std::to_string(slot), to_hex(der)});
  }
  // The slot index is part of each name, so gaps survive a round trip: keys in slots 0 and 3 come
  // back in slots 0 and 3.
  for (std::size_t i = 0; i < state.keys.size(); ++i) {
    if (!state.keys[i]) {
      continue;
    }
    const AppKey &key = *state.keys[i];
    // Labels are kept in hexadecimal: any bytes survive the line format.
    out.push_back({slot_key(i, "label"), to_hex(as_bytes(key.label))});
    out.push_back({slot_key(i, "private"), to_hex(key.private_der)});
    out.push_back({slot_key(i, "public"), to_hex(key.public_key)});
    out.push_back({slot_key(i, "enabled"), key.enabled ? "1" : "0"});
    out.push_back({slot_key(i, "sign_counter"), std::to_string(key.sign_counter)});
    out.push_back({slot_key(i, "generation"), std::to_string(key.generation)});
    out.push_back({slot_key(i, "certificate"), to_hex(key.certificate)});
  }
  return format_key_values(out);
}

std::optional<PersistentState> parse_state(std::span<const std::uint8_t> text) {
  auto entries = parse_key_values(text);
  if (!entries) {
    return std::nullopt;
  }
  Reader in(std::move(*entries));
  PersistentState state;
  state.dik_der = in.bytes("dik");
  if (in.has("pin")) {
    state.pin_hash = in.fixed<32>("pin");
  }
  state.retries = in.number("retries", kPinRetries);
  state.dik_counter = in.number("dik_counter", 0);
  state.generations = in.number("generations", 0);
  state.chain_locked = in.number("chain_locked", 0) != 0;
  // Only these slot numbers are looked up; a "cert3" line would be ignored, not rejected.
  for (std::uint8_t slot : std::array<std::uint8_t, 6>{1, 2, 4, 5, 6, 7}) {
    std::string key = "cert" + std::to_string(slot);
    if (in.has(key)) {
      state.certificates[slot] = in.bytes(key);
    }
  }
  for (std::size_t i = 0; i < state.keys.size(); ++i) {
    // The label entry alone marks a slot as occupied. Once it is there, a 65-byte public key is
    // required, while an absent enabled flag counts as 1 and absent counters as 0.
    if (!in.has(slot_key(i, "label"))) {
      continue;
    }
    AppKey key;
    Bytes label = in.bytes(slot_key(i, "label"));
    key.label.assign(label.begin(), label.end());
    key.private_der = in.bytes(slot_key(i, "private"));
    key.public_key = in.fixed<65>(slot_key(i, "public"));
    key.enabled = in.number(slot_key(i, "enabled"), 1) != 0;
    key.sign_counter = in.number(slot_key(i, "sign_counter"), 0);
    key.generation = in.number(slot_key(i, "generation"), 0);
    key.certificate = in.bytes(slot_key(i, "certificate"));
    state.keys[i] = std::move(key);
  }
  // The retry bound keeps a file from granting more PIN attempts than the device allows: retries=9
  // is rejected, 8 is accepted.
  if (!in.ok() || state.retries > kPinRetries) {
    return std::nullopt;
  }
  return state;
}

}  // namespace hexra::sim::tolk
