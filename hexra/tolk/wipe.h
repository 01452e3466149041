// Wiping secrets (PIN hashes, tokens, keys, HMAC pads) before their memory is
// given up; the volatile writes are not optimised away.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexra::tolk {

inline void wipe(void *p, std::size_t n) {
  volatile auto *b = static_cast<volatile std::uint8_t *>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

// Wipes a stack object when it goes out of scope.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T &obj) : obj_(obj) {}
  ~WipeOnExit() { wipe(&obj_, sizeof(T)); }
  WipeOnExit(const WipeOnExit &) = delete;
  WipeOnExit &operator=(const WipeOnExit &) = delete;

 private:
  T &obj_;
};

}  // namespace hexra::tolk
