// Comparison whose time does not depend on where two byte strings differ.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexra::tolk {

inline bool ct_equal(const std::uint8_t *a, const std::uint8_t *b, std::size_t n) {
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace hexra::tolk
