// Byte helpers shared by the protocol tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hexra::tolk_test {

using Bytes = std::vector<std::uint8_t>;

// n bytes counting up from `start` (wrapping), easy to tell apart in a diff.
inline Bytes pattern(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

inline Bytes as_bytes(const void *p, std::size_t n) {
  const auto *b = static_cast<const std::uint8_t *>(p);
  return Bytes(b, b + n);
}

}  // namespace hexra::tolk_test
