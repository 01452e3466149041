// The TOLK state machine of one simulated device (its engine): its persistent state (state.h),
// what lives only while the simulator runs (key agreement, UV token, signing
// session, certificate uploads in progress, a remembered button press) and
// its clock. One engine per device, created on first use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device_config.h"
#include "features/tolk/crypto.h"
#include "features/tolk/state.h"

namespace hexra::sim {
class StateStore;
}

namespace hexra::sim::tolk {

// tolk_status_t values the device answers with.
namespace st {
inline constexpr std::uint8_t kOk = 0;
inline constexpr std::uint8_t kNotProvisioned = 1;
inline constexpr std::uint8_t kUpRequired = 2;
inline constexpr std::uint8_t kUvRequired = 3;
inline constexpr std::uint8_t kUvLocked = 4;
inline constexpr std::uint8_t kUvNotSet = 5;
inline constexpr std::uint8_t kAskNotFound = 6;
inline constexpr std::uint8_t kAskDisabled = 7;
inline constexpr std::uint8_t kAskExists = 8;
inline constexpr std::uint8_t kCertInvalid = 9;
inline constexpr std::uint8_t kCertSlotUsed = 10;
inline constexpr std::uint8_t kStorageFull = 11;
inline constexpr std::uint8_t kInvalidParam = 12;
inline constexpr std::uint8_t kUserActionTimeout = 13;
inline constexpr std::uint8_t kUvAlreadySet = 14;
inline constexpr std::uint8_t kSessionExpired = 15;
inline constexpr std::uint8_t kSessionSequence = 16;
inline constexpr std::uint8_t kCertLocked = 17;
inline constexpr std::uint8_t kChainIncomplete = 18;
inline constexpr std::uint8_t kRequestHmac = 128;
}  // namespace st

// Thrown by a command to answer {0: status} and change nothing more.
struct Refusal {
  std::uint8_t status;
};

using SessionId = std::array<std::uint8_t, 16>;

struct SignSession {
  SessionId id{};
  Digest token{};
  std::string label;
  std::uint32_t next_sequence = 0;
  std::uint64_t verified_at_ms = 0;  // device clock
  std::uint32_t uv_window_ms = 0;
  std::uint8_t up_policy = 0;
  std::uint32_t up_window_ms = 0;
  bool press_seen = false;        // cached policy: a press was seen,
  std::uint64_t press_at_ms = 0;  // at this device time
  bool uv_valid = true;           // false once a single-shot verification took over
};

// The device's ephemeral key-agreement key: good for the next verification
// (or PIN set-up) and, after a successful single-shot verification, for one
// AUTH_UPDATE.
struct Agreement {
  EcKey key;
  bool for_update = false;
};

struct Upload {
  std::uint32_t total = 0;
  Bytes data;
};

class Engine {
 public:
  Engine(const DeviceConfig &config, StateStore &store);

  const DeviceConfig &config() const { return config_; }
  const TolkProfile &profile() const { return config_.tolk; }
  PersistentState &state() { return state_; }
  const PersistentState &state() const { return state_; }
  // Writes the persistent state (atomically).
  void save();
  const EcKey &dik() const { return dik_; }
  // The private key of an application key of this engine's state, decoded on
  // first use and kept while the slot holds the same key (decoding costs far
  // more than signing). Throws std::runtime_error for a key that does not
  // decode.
  const EcKey &private_key(const AppKey &key);
  // Drops the decoded key of a slot whose key is deleted or replaced.
  void forget_key(std::size_t slot) { decoded_[slot].reset(); }

  // Device clock in milliseconds: real time plus what `advance` added.
  std::uint64_t now_ms() const;
  void advance(std::uint64_t ms) { offset_ms_ += ms; }

  // The button: a press is remembered until a presence wait takes it.
  void press() { pressed_ = true; }
  bool take_press() { return std::exchange(pressed_, false); }
  std::chrono::milliseconds button_timeout() const {
    return std::chrono::milliseconds(config_.tolk.button_timeout_ms);
  }

  // Power lost: the key agreement, UV token, signing session, certificate
  // uploads and a remembered press go; the persistent state stays.
  void power_off();

  // DEVICE_INIT: keys, PIN and counters go; the chain too when `chain`.
  void initialise(bool chain);

  // The slot of the key with this label.
  std::optional<std::size_t> find_key(std::string_view label) const;
  // Refuses unless `mac` is HMAC(UV token, sub) for the current token:
  // UV_NOT_SET without a PIN, UV_LOCKED when locked, UV_REQUIRED otherwise.
  void require_token_mac(std::span<const std::uint8_t> mac, std::uint8_t sub) const;
  // 0 no PIN, 1 PIN set, 2 locked.
  std::uint8_t uv_status() const;

  // The device's state for `ctl info`, without secrets.
  std::string describe() const;

  // The device's own secrets, for `ctl secrets` (tests look for them in the
  // memory of the programs that talk to the device): the keys of the last
  // key agreement a request used.
  struct ChannelKeys {
    Digest shared{};                                      // ECDH x-coordinate
    std::vector<std::pair<std::string, Digest>> derived;  // "aes", "enc", "mac"
  };
  std::optional<ChannelKeys> last_channel;
  // The device's secrets as `name=hex` lines ("-" for none): the UV token,
  // the signing session's token and the last key agreement's keys.
  std::string describe_secrets() const;

  std::optional<Agreement> agreement;
  std::optional<Digest> uv_token;
  std::optional<SignSession> session;
  std::map<std::uint8_t, Upload> uploads;  // by certificate slot

 private:
  const DeviceConfig &config_;
  StateStore &store_;
  PersistentState state_;
  EcKey dik_;
  struct DecodedKey {
    Bytes der;  // what it was decoded from
    EcKey key;
  };
  std::array<std::optional<DecodedKey>, kKeySlots> decoded_;  // by key slot
  std::chrono::steady_clock::time_point epoch_;
  std::uint64_t offset_ms_ = 0;
  bool pressed_ = false;
};

// The engine of the device with this state store (one per store, made and
// loaded on first use, kept for the life of the process).
Engine &engine_for(const DeviceConfig &config, StateStore &store);
// Loads the persistent state of a store, creating the DIK when missing.
PersistentState load_or_create_state(StateStore &store);

}  // namespace hexra::sim::tolk
