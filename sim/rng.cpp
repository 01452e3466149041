#include "rng.h"

#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

namespace hexra::sim {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
}

}  // namespace hexra::sim
