// SHA-256 block compression: the portable form, and the x86 SHA extensions
// where the processor has them. Both take whole 64-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexra::tolk {

extern const std::uint32_t kSha256Round[64];

void sha256_blocks_portable(std::uint32_t h[8], const std::uint8_t *data, std::size_t blocks);

// True when sha256_blocks_accelerated may be called on this processor.
bool sha256_accelerated_available();
void sha256_blocks_accelerated(std::uint32_t h[8], const std::uint8_t *data, std::size_t blocks);

// The best of the two for this processor, chosen once.
void sha256_blocks(std::uint32_t h[8], const std::uint8_t *data, std::size_t blocks);

}  // namespace hexra::tolk
