// Overwrites memory that held a secret (the PIN travels through request
// bodies, parsed JSON and copies) before it is given back, with the protocol
// client's wipe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/secure_bytes.h"

namespace hexra::host {

using client::wipe_memory;
inline void wipe(std::string &s) { wipe_memory(s.data(), s.size()); }
template <typename T>
void wipe(std::vector<T> &v) {
  wipe_memory(v.data(), v.size() * sizeof(T));
}

}  // namespace hexra::host
