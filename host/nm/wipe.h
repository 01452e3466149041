// Overwrites memory that held a secret (the PIN travels through request
// bodies, parsed JSON and copies) before it is given back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hexra::host {

inline void wipe_bytes(void *p, std::size_t n) {
  volatile auto *b = static_cast<volatile unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}
inline void wipe(std::string &s) { wipe_bytes(s.data(), s.size()); }
template <typename T>
void wipe(std::vector<T> &v) {
  wipe_bytes(v.data(), v.size() * sizeof(T));
}

}  // namespace hexra::host
