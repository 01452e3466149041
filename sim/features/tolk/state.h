// What the TOLK engine keeps across restarts, and its file format: the file
// `tolk.state` in the device's state directory, key=value lines with byte
// strings in hexadecimal. It holds the device's private keys: this is the
// simulated device's own storage, and nothing prints it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "features/tolk/crypto.h"
#include "hex.h"

namespace hexra::sim::tolk {

inline constexpr std::size_t kKeySlots = 8;
inline constexpr std::uint32_t kPinRetries = 8;

struct AppKey {
  std::string label;
  Bytes private_der;  // PKCS#8
  PublicKey public_key{};
  bool enabled = true;
  std::uint32_t sign_counter = 0;
  std::uint32_t generation = 0;  // the device's generation count when it was made
  Bytes certificate;             // body and signature, as CERT_READ serves it
};

struct PersistentState {
  Bytes dik_der;  // PKCS#8 of the device identity key
  std::optional<Digest> pin_hash;
  std::uint32_t retries = kPinRetries;
  std::uint32_t dik_counter = 0;  // DIK attestations made
  std::uint32_t generations = 0;  // application keys ever generated
  std::array<std::optional<AppKey>, kKeySlots> keys;
  std::map<std::uint8_t, Bytes> certificates;  // slots 1, 2, 4-7
  bool chain_locked = false;
};

inline constexpr const char *kStateFileName = "tolk.state";

std::string format_state(const PersistentState &state);
// Nothing when the text is not a valid state file.
std::optional<PersistentState> parse_state(std::span<const std::uint8_t> text);

}  // namespace hexra::sim::tolk
