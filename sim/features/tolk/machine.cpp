/*
 * Keeps one simulated device's state in memory and in its state file. engine_for makes an Engine
 * the first time a store directory is used; the constructor loads the state and decodes the DIK,
 * and handlers then change the state and call save, without which a change lives in memory only.
 * Session data sits beside the persistent state and is dropped by power_off and initialise.
 * Decoded private keys are cached by slot, so code that empties or refills a slot also calls
 * forget_key.
 */
#include "features/tolk/machine.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "common/bytes.h"
#include "state_store.h"

namespace hexra::sim::tolk {

namespace {

// An undecodable DIK stops the engine from being built. It is not replaced, since a device
// certificate made over the old key would no longer match.
EcKey load_dik(const PersistentState &state) {
  auto key = EcKey::from_der(state.dik_der);
  if (!key) {
    throw std::runtime_error("the device identity key in the state file is unusable");
  }
  return std::move(*key);
}

// Labels are any bytes: anything outside printable ASCII, blanks and '%'
// included, is shown as %XX so it cannot break the control reply's lines.
std::string printable(std::string_view label) {
  std::string out;
  for (char ch : label) {
    // Where plain char is signed, bytes from 0x80 up are negative and would index outside kDigits.
    // As unsigned, 0xC3 becomes %C3, and the label "my key" becomes my%20key.
    auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F && c != '%') {
      out.push_back(ch);
    } else {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out += {'%', kDigits[c >> 4], kDigits[c & 0xF]};
    }
  }
  return out;
}

}  // namespace

// A missing file yields a fresh state, but a damaged one throws, so its keys are not overwritten
// by an empty state. The PKI provisioning calls this too and so gets the same DIK as an engine on
// that store.
PersistentState load_or_create_state(StateStore &store) {
  PersistentState state;
  if (auto text = store.read(kStateFileName)) {
    auto parsed = parse_state(bytes_of(*text));
    if (!parsed) {
      throw std::runtime_error(store.dir() + "/" + kStateFileName + " is damaged");
    }
    state = std::move(*parsed);
  }
  // True for a new state and for a file that holds no DIK. Writing at once makes the next load
  // return this same key.
  if (state.dik_der.empty()) {
    state.dik_der = EcKey::generate().to_der();
    store.write(kStateFileName, format_state(state));
  }
  return state;
}

// Members are initialised in the order of their declaration, so state_ must stay declared before
// dik_, which is decoded from it. The config and store are held by reference and must outlive the
// engine.
Engine::Engine(const DeviceConfig &config, StateStore &store)
    : config_(config),
      store_(store),
      state_(load_or_create_state(store)),
      dik_(load_dik(state_)),
      epoch_(std::chrono::steady_clock::now()) {}

void Engine::save() { store_.write(kStateFileName, format_state(state_)); }

// Counts from the engine's construction on a clock that wall-time changes do not move. With 1500
// ms elapsed and 60000 added by advance, it returns 61500.
std::uint64_t Engine::now_ms() const {
  auto elapsed = std::chrono::steady_clock::now() - epoch_;
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
         offset_ms_;
}

// The DIK is kept, so the device has the same identity afterwards. The clock, a remembered press
// and last_channel are left alone as well.
void Engine::initialise(bool chain) {
  state_.pin_hash.reset();
  state_.retries = kPinRetries;
  state_.dik_counter = 0;
  state_.generations = 0;
  for (std::size_t slot = 0; slot < state_.keys.size(); ++slot) {
    state_.keys[slot].reset();
    forget_key(slot);
  }
  if (chain) {
    state_.certificates.clear();
    state_.chain_locked = false;
  }
  agreement.reset();
  uv_token.reset();
  session.reset();
  uploads.clear();
  save();
}

const EcKey &Engine::private_key(const AppKey &key) {
  for (std::size_t slot = 0; slot < state_.keys.size(); ++slot) {
    // Compares addresses, not contents, so the caller must pass the record inside state_. Empty
    // slots are skipped before they are dereferenced.
    if (!state_.keys[slot] || &*state_.keys[slot] != &key) continue;
    std::optional<DecodedKey> &decoded = decoded_[slot];
    // Comparing the DER catches a slot that was refilled without forget_key. The old entry is
    // dropped before decoding, so a failure leaves nothing stale behind. The returned reference
    // holds until the slot is forgotten or decoded again.
    if (!decoded || decoded->der != key.private_der) {
      decoded.reset();
      auto ec_key = EcKey::from_der(key.private_der);
      if (!ec_key) throw std::runtime_error("unusable application key in the state");
      decoded.emplace(DecodedKey{key.private_der, std::move(*ec_key)});
    }
    return decoded->key;
  }
  throw std::logic_error("private_key: not a key of this engine");
}

std::optional<std::size_t> Engine::find_key(std::string_view label) const {
  for (std::size_t i = 0; i < state_.keys.size(); ++i) {
    if (state_.keys[i] && state_.keys[i]->label == label) {
      return i;
    }
  }
  return std::nullopt;
}

std::uint8_t Engine::uv_status() const {
  if (!state_.pin_hash) {
    return 0;
  }
  return state_.retries == 0 ? 2 : 1;
}

// The order decides the answer: no PIN comes first, then the lock, which refuses even a correct
// MAC. A missing token and a wrong MAC give the same status. Success does not use up the token.
void Engine::require_token_mac(std::span<const std::uint8_t> mac, std::uint8_t sub) const {
  if (!state_.pin_hash) {
    throw Refusal{st::kUvNotSet};
  }
  if (state_.retries == 0) {
    throw Refusal{st::kUvLocked};
  }
  std::uint8_t message[1] = {sub};
  if (!uv_token || !same_bytes(hmac_sha256(*uv_token, message), mac)) {
    throw Refusal{st::kUvRequired};
  }
}

std::string Engine::describe_secrets() const {
  std::string out;
  auto line = [&](const std::string &key, const std::optional<Digest> &value) {
    out += key + "=" + (value ? to_hex(*value) : std::string("-")) + "\n";
  };
  line("uv_token", uv_token);
  line("session_token", session ? std::optional<Digest>(session->token) : std::nullopt);
  line("channel_shared", last_channel ? std::optional<Digest>(last_channel->shared) : std::nullopt);
  if (last_channel) {
    // Each derived name gets a prefix, so "aes" is shown as channel_aes.
    for (const auto &[name, key] : last_channel->derived) line("channel_" + name, key);
  }
  return out;
}

std::string Engine::describe() const {
  std::string out;
  auto line = [&](const std::string &key, const std::string &value) {
    out += key + "=" + value + "\n";
  };
  line("uv_status", std::to_string(uv_status()));
  line("pin_set", state_.pin_hash ? "1" : "0");
  line("retries", std::to_string(state_.retries));
  line("dik_pub", to_hex(dik_.public_key()));
  line("dik_counter", std::to_string(state_.dik_counter));
  line("generations", std::to_string(state_.generations));
  line("chain_locked", state_.chain_locked ? "1" : "0");
  for (const auto &[slot, der] : state_.certificates) {
    line("cert" + std::to_string(slot), std::to_string(der.size()) + " bytes");
  }
  for (std::size_t i = 0; i < state_.keys.size(); ++i) {
    if (const auto &key = state_.keys[i]) {
      line("key" + std::to_string(i), printable(key->label) +
                                          (key->enabled ? " enabled" : " disabled") +
                                          " sign_counter=" + std::to_string(key->sign_counter) +
                                          " generation=" + std::to_string(key->generation));
    }
  }
  // Tells only whether a token is held; its value appears in describe_secrets.
  line("uv_token", uv_token ? "held" : "none");
  line("key_agreement", agreement ? (agreement->for_update ? "for AUTH_UPDATE" : "fresh") : "none");
  if (session) {
    // The age is measured on the device clock, so advance ages a session too: verified at 2000 and
    // read at 7500 gives 5500.
    line("session", printable(session->label) +
                        " next_sequence=" + std::to_string(session->next_sequence) +
                        " up_policy=" + std::to_string(session->up_policy) +
                        " uv_window_ms=" + std::to_string(session->uv_window_ms) +
                        " uv_age_ms=" + std::to_string(now_ms() - session->verified_at_ms) +
                        (session->uv_valid ? "" : " uv_invalidated"));
  } else {
    line("session", "none");
  }
  line("press_remembered", pressed_ ? "1" : "0");
  line("clock_ms", std::to_string(now_ms()));
  return out;
}

// Nothing is saved because no persistent field changes. The clock and the decoded keys carry on.
void Engine::power_off() {
  agreement.reset();
  uv_token.reset();
  session.reset();
  uploads.clear();
  last_channel.reset();
  pressed_ = false;
}

// The store directory alone picks the engine, so the config counts only on the call that creates
// it and must live as long as the process uses the engine. If construction throws, the slot stays
// null and the next call tries again.
Engine &engine_for(const DeviceConfig &config, StateStore &store) {
  static std::map<std::string, std::unique_ptr<Engine>> engines;
  auto &slot = engines[store.dir()];
  if (!slot) {
    slot = std::make_unique<Engine>(config, store);
  }
  return *slot;
}

}  // namespace hexra::sim::tolk
