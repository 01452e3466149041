// The one wipe of the libraries: overwrites memory that held a secret (PINs
// and their hashes, UV tokens, keys, MAC pads, plaintext in the frame buffer)
// before it is reused or given up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexra {

// Every store goes through a volatile pointer: the compiler must perform each
// volatile access as written, so the zeroes land even in memory that is never
// read again (where a plain memset would be removed as a dead store).
inline void wipe(void *p, std::size_t n) noexcept {
  volatile auto *b = static_cast<volatile std::uint8_t *>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

// Wipes a stack object when it goes out of scope.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T &obj) noexcept : obj_(obj) {}
  ~WipeOnExit() { wipe(&obj_, sizeof(T)); }
  WipeOnExit(const WipeOnExit &) = delete;
  WipeOnExit &operator=(const WipeOnExit &) = delete;

 private:
  T &obj_;
};

}  // namespace hexra
