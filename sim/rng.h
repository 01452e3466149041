#pragma once

#include <cstdint>
#include <span>

namespace hexra::sim {

// Cryptographically strong random bytes (OpenSSL); throws on failure.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace hexra::sim
