/*
 * Keeps one device's state in memory and writes its persistent part to the store. engineFor builds
 * one Engine per store directory; its constructor loads the state file, or creates one with a new
 * identity key, and decodes that key into dik_. The agreement, token, session and uploads sit
 * beside state_, so save() does not write them. Other code changes state_ and then calls save() to
 * make the change last.
 */
#include "features/tolk/engine.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "common/bytes.h"
#include "state_store.h"

namespace hexra::sim::tolk {

namespace {

// Runs during construction, so an Engine never exists without a usable identity key.
EcKey loadDik(const PersistentState &state) {
  auto key = EcKey::fromDer(state.dikDer);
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
    // The cast keeps bytes from 0x80 up positive; a negative char would break the comparisons and
    // index outside kDigits. A space becomes %20 and '%' becomes %25.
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

// A file that does not parse throws instead of being replaced, since a replacement would give the
// device a new identity.
PersistentState loadOrCreateState(StateStore &store) {
  PersistentState state;
  if (auto text = store.read(kStateFileName)) {
    auto parsed = parseState(bytesOf(*text));
    if (!parsed) {
      throw std::runtime_error(store.dir() + "/" + kStateFileName + " is damaged");
    }
    state = std::move(*parsed);
  }
  // Covers both a missing file and one without a key. The new key is written at once, so the next
  // start loads the same identity.
  if (state.dikDer.empty()) {
    state.dikDer = EcKey::generate().toDer();
    store.write(kStateFileName, formatState(state));
  }
  return state;
}

// dik_ is decoded from state_, so state_ must be declared before it in the class: members are
// initialised in declaration order.
Engine::Engine(const DeviceConfig &config, StateStore &store)
    : config_(config),
      store_(store),
      state_(loadOrCreateState(store)),
      dik_(loadDik(state_)),
      epoch_(std::chrono::steady_clock::now()) {}

void Engine::save() { store_.write(kStateFileName, formatState(state_)); }

// Counts from construction on the steady clock, so changes to the system time do not move it;
// offsetMs_ is added on top.
std::uint64_t Engine::nowMs() const {
  auto elapsed = std::chrono::steady_clock::now() - epoch_;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
         offsetMs_;
}

// The identity key in dikDer survives, although its counter restarts at 0. Certificates and chain
// lock go only when chain is true.
void Engine::initialise(bool chain) {
  state_.pinHash.reset();
  state_.retries = kPinRetries;
  state_.dikCounter = 0;
  state_.generations = 0;
  for (auto &key : state_.keys) {
    key.reset();
  }
  if (chain) {
    state_.certificates.clear();
    state_.chainLocked = false;
  }
  agreement.reset();
  uvToken.reset();
  session.reset();
  uploads.clear();
  // Comes last so that the file holds the fully reset state.
  save();
}

std::optional<std::size_t> Engine::findKey(std::string_view label) const {
  for (std::size_t i = 0; i < state_.keys.size(); ++i) {
    if (state_.keys[i] && state_.keys[i]->label == label) {
      return i;
    }
  }
  return std::nullopt;
}

// 0 means no PIN, 1 a PIN with tries left, 2 a PIN with none left. Without a PIN the retry count
// does not matter.
std::uint8_t Engine::uvStatus() const {
  if (!state_.pinHash) {
    return 0;
  }
  return state_.retries == 0 ? 2 : 1;
}

void Engine::requireTokenMac(std::span<const std::uint8_t> mac, std::uint8_t sub) const {
  if (!state_.pinHash) {
    throw Refusal{st::kUvNotSet};
  }
  if (state_.retries == 0) {
    throw Refusal{st::kUvLocked};
  }
  // The MAC covers just the sub byte: for 19 it is the HMAC of 0x13 under the token, so it does
  // not pass for another sub-command.
  std::uint8_t message[1] = {sub};
  if (!uvToken || !sameBytes(hmacSha256(*uvToken, message), mac)) {
    throw Refusal{st::kUvRequired};
  }
}

std::string Engine::describe() const {
  std::string out;
  auto line = [&](const std::string &key, const std::string &value) { out += key + "=" + value + "\n"; };
  line("uv_status", std::to_string(uvStatus()));
  line("pin_set", state_.pinHash ? "1" : "0");
  line("retries", std::to_string(state_.retries));
  line("dik_pub", toHex(dik_.publicKey()));
  line("dik_counter", std::to_string(state_.dikCounter));
  line("generations", std::to_string(state_.generations));
  line("chain_locked", state_.chainLocked ? "1" : "0");
  for (const auto &[slot, der] : state_.certificates) {
    line("cert" + std::to_string(slot), std::to_string(der.size()) + " bytes");
  }
  for (std::size_t i = 0; i < state_.keys.size(); ++i) {
    // Empty slots print nothing, so numbering can have gaps: key0 may be followed by key2.
    if (const auto &key = state_.keys[i]) {
      line("key" + std::to_string(i), printable(key->label) + (key->enabled ? " enabled" : " disabled") +
                                          " sign_counter=" + std::to_string(key->signCounter) +
                                          " generation=" + std::to_string(key->generation));
    }
  }
  line("uv_token", uvToken ? "held" : "none");
  line("key_agreement", agreement ? (agreement->forUpdate ? "for AUTH_UPDATE" : "fresh") : "none");
  if (session) {
    line("session", printable(session->label) + " next_sequence=" + std::to_string(session->nextSequence) +
                        " up_policy=" + std::to_string(session->upPolicy) +
                        " uv_window_ms=" + std::to_string(session->uvWindowMs) +
                        " uv_age_ms=" + std::to_string(nowMs() - session->verifiedAtMs) +
                        (session->uvValid ? "" : " uv_invalidated"));
  } else {
    line("session", "none");
  }
  line("press_remembered", pressed_ ? "1" : "0");
  line("clock_ms", std::to_string(nowMs()));
  return out;
}

// The config counts only on the first call for a directory; later calls get the existing engine.
// If construction throws, the slot stays null and the next call tries again.
Engine &engineFor(const DeviceConfig &config, StateStore &store) {
  static std::map<std::string, std::unique_ptr<Engine>> engines;
  auto &slot = engines[store.dir()];
  if (!slot) {
    slot = std::make_unique<Engine>(config, store);
  }
  return *slot;
}

}  // namespace hexra::sim::tolk
