#pragma once

#include <cstdint>
#include <span>

namespace hexra::sim {

// Cryptographically strong random bytes (OpenSSL); throws on failure.
void randomBytes(std::span<std::uint8_t> out);

}  // namespace hexra::sim
