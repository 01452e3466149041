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
  Bytes privateDer;  // PKCS#8
  PublicKey publicKey{};
  bool enabled = true;
  std::uint32_t signCounter = 0;
  std::uint32_t generation = 0;  // the device's generation count when it was made
  Bytes certificate;             // body and signature, as CERT_READ serves it
};

struct PersistentState {
  Bytes dikDer;  // PKCS#8 of the device identity key
  std::optional<Digest> pinHash;
  std::uint32_t retries = kPinRetries;
  std::uint32_t dikCounter = 0;   // DIK attestations made
  std::uint32_t generations = 0;  // application keys ever generated
  std::array<std::optional<AppKey>, kKeySlots> keys;
  std::map<std::uint8_t, Bytes> certificates;  // slots 1, 2, 4-7
  bool chainLocked = false;
};

inline constexpr const char *kStateFileName = "tolk.state";

std::string formatState(const PersistentState &state);
// Nothing when the text is not a valid state file.
std::optional<PersistentState> parseState(std::span<const std::uint8_t> text);


}  // namespace hexra::sim::tolk
