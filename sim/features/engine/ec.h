// The elliptic curves of the public-key engine and the current curve of a
// device, which every elliptic-curve operation uses (in memory: P-256 after a
// start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "state_store.h"

namespace hexra::sim::engine {

struct Curve {
  std::uint8_t id;
  int nid;
  const char *name;  // OpenSSL's group name
  std::size_t qlen;  // bytes of a coordinate and of a private key
};

const Curve &current_curve(const StateStore &store);

// Refuses a private key of the curve that is not qlen bytes (kBadLength) or
// whose big-endian value is not in [1, n-1] (kBadValue).
void check_private_key(const Curve &curve, std::span<const std::uint8_t> key);

}  // namespace hexra::sim::engine
