#include "features/tolk/state.h"

#include <vector>

#include "common/key_values.h"
#include "common/numbers.h"
#include "hex.h"

namespace hexra::sim::tolk {

namespace {

std::string slotKey(std::size_t slot, const char *field) {
  return "key" + std::to_string(slot) + "." + field;
}

class Reader {
 public:
  explicit Reader(std::vector<KeyValue> entries) : entries_(std::move(entries)) {}
  bool ok() const { return ok_; }
  bool has(const std::string &key) const { return findValue(entries_, key) != nullptr; }

  std::uint32_t number(const std::string &key, std::uint32_t fallback) {
    const std::string *text = findValue(entries_, key);
    if (text == nullptr) {
      return fallback;
    }
    auto value = parseUnsigned(*text, UINT32_MAX);
    ok_ = ok_ && value.has_value();
    return static_cast<std::uint32_t>(value.value_or(0));
  }

  Bytes bytes(const std::string &key) {
    const std::string *text = findValue(entries_, key);
    if (text == nullptr) {
      return {};
    }
    auto value = parseHex(*text);
    ok_ = ok_ && value.has_value();
    return value.value_or(Bytes{});
  }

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
    const std::string *value = findValue(entries_, key);
    return value ? *value : std::string();
  }

 private:
  std::vector<KeyValue> entries_;
  bool ok_ = true;
};

}  // namespace

std::string formatState(const PersistentState &state) {
  std::vector<KeyValue> out;
  out.push_back({"dik", toHex(state.dikDer)});
  if (state.pinHash) {
    out.push_back({"pin", toHex(*state.pinHash)});
  }
  out.push_back({"retries", std::to_string(state.retries)});
  out.push_back({"dik_counter", std::to_string(state.dikCounter)});
  out.push_back({"generations", std::to_string(state.generations)});
  out.push_back({"chain_locked", state.chainLocked ? "1" : "0"});
  for (const auto &[slot, der] : state.certificates) {
    out.push_back({"cert" + std::to_string(slot), toHex(der)});
  }
  for (std::size_t i = 0; i < state.keys.size(); ++i) {
    if (!state.keys[i]) {
      continue;
    }
    const AppKey &key = *state.keys[i];
    // Labels are kept in hexadecimal: any bytes survive the line format.
    out.push_back({slotKey(i, "label"), toHex(asBytes(key.label))});
    out.push_back({slotKey(i, "private"), toHex(key.privateDer)});
    out.push_back({slotKey(i, "public"), toHex(key.publicKey)});
    out.push_back({slotKey(i, "enabled"), key.enabled ? "1" : "0"});
    out.push_back({slotKey(i, "sign_counter"), std::to_string(key.signCounter)});
    out.push_back({slotKey(i, "generation"), std::to_string(key.generation)});
    out.push_back({slotKey(i, "certificate"), toHex(key.certificate)});
  }
  return formatKeyValues(out);
}

std::optional<PersistentState> parseState(std::span<const std::uint8_t> text) {
  auto entries = parseKeyValues(text);
  if (!entries) {
    return std::nullopt;
  }
  Reader in(std::move(*entries));
  PersistentState state;
  state.dikDer = in.bytes("dik");
  if (in.has("pin")) {
    state.pinHash = in.fixed<32>("pin");
  }
  state.retries = in.number("retries", kPinRetries);
  state.dikCounter = in.number("dik_counter", 0);
  state.generations = in.number("generations", 0);
  state.chainLocked = in.number("chain_locked", 0) != 0;
  for (std::uint8_t slot : std::array<std::uint8_t, 6>{1, 2, 4, 5, 6, 7}) {
    std::string key = "cert" + std::to_string(slot);
    if (in.has(key)) {
      state.certificates[slot] = in.bytes(key);
    }
  }
  for (std::size_t i = 0; i < state.keys.size(); ++i) {
    if (!in.has(slotKey(i, "label"))) {
      continue;
    }
    AppKey key;
    Bytes label = in.bytes(slotKey(i, "label"));
    key.label.assign(label.begin(), label.end());
    key.privateDer = in.bytes(slotKey(i, "private"));
    key.publicKey = in.fixed<65>(slotKey(i, "public"));
    key.enabled = in.number(slotKey(i, "enabled"), 1) != 0;
    key.signCounter = in.number(slotKey(i, "sign_counter"), 0);
    key.generation = in.number(slotKey(i, "generation"), 0);
    key.certificate = in.bytes(slotKey(i, "certificate"));
    state.keys[i] = std::move(key);
  }
  if (!in.ok() || state.retries > kPinRetries) {
    return std::nullopt;
  }
  return state;
}

}  // namespace hexra::sim::tolk
