// The evidence v3 record the device signs with an application key. All
// integers big-endian:
//   0  8  "TOLK-EV3"          46  4  sign counter
//   8  1  auth mode            50 32  SHA-256 of the key's 65-byte public key
//   9  1  UP policy            82 32  payload hash
//  10 16  session id (zeros outside a session)
//  26  4  session sequence    114 0-64 payload info
//  30  4  UV age ms
//  34  4  UV window ms
//  38  4  UP age ms (0xFFFFFFFF: presence does not apply)
//  42  4  UP window ms
#pragma once

#include <cstdint>
#include <span>

#include "features/tolk/crypto.h"

namespace hexra::sim::tolk::evidence {

inline constexpr std::uint8_t kUpNone = 0;
inline constexpr std::uint8_t kUpDirect = 1;
inline constexpr std::uint8_t kUpCached = 2;
inline constexpr std::uint8_t kUvDirect = 4;
inline constexpr std::uint8_t kUvSession = 8;
inline constexpr std::uint32_t kAgeNotApplicable = 0xFFFFFFFF;

struct Fields {
  std::uint8_t auth_mode = 0;
  std::uint8_t up_policy = 0;
  std::array<std::uint8_t, 16> session_id{};
  std::uint32_t sequence = 0;
  std::uint32_t uv_age_ms = 0;
  std::uint32_t uv_window_ms = 0;
  std::uint32_t up_age_ms = 0;
  std::uint32_t up_window_ms = 0;
  std::uint32_t sign_counter = 0;
  Digest ask_pub_hash{};
  Digest payload_hash{};
  std::span<const std::uint8_t> payload_info;  // at most 64 bytes
};

Bytes build(const Fields &fields);

}  // namespace hexra::sim::tolk::evidence
