// XTS (IEEE 1619) fed a block at a time. OpenSSL's XTS takes each call as a
// whole data unit, so the mode is built here on the block function: every
// block is whitened with its tweak, the tweak multiplied by x in GF(2^128)
// from block to block, and a last partial block handled by ciphertext
// stealing. The last full block is held back until the final, which is the
// first time it is known whether stealing touches it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "features/engine/cipher.h"

namespace hexra::sim::engine {

class XtsStream {
 public:
  // data_key runs in the stream's direction, tweak_key encrypts.
  XtsStream(BlockFunction data_key, const BlockFunction &tweak_key,
            std::span<const std::uint8_t, kBlock> tweak, bool encrypt);
  XtsStream(const XtsStream &) = delete;
  XtsStream &operator=(const XtsStream &) = delete;
  ~XtsStream();

  // Takes up to one block; returns the output it releases (at most a block).
  Bytes update(std::span<const std::uint8_t> data);
  // The output still held; kBadLength for a data unit of 1 to 15 bytes.
  Bytes finish();

 private:
  static constexpr std::size_t kHeld = 2 * kBlock;
  void crypt(const std::uint8_t *in, const std::array<std::uint8_t, kBlock> &tweak,
             std::uint8_t *out) const;
  void next_tweak();

  BlockFunction data_key_;
  bool encrypt_;
  std::array<std::uint8_t, kBlock> tweak_{};
  std::array<std::uint8_t, kHeld> held_{};
  std::size_t held_size_ = 0;
};

}  // namespace hexra::sim::engine
