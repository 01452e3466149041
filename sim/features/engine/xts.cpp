#include "features/engine/xts.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

namespace hexra::sim::engine {

XtsStream::XtsStream(BlockFunction data_key, const BlockFunction &tweak_key,
                     std::span<const std::uint8_t, kBlock> tweak, bool encrypt)
    : data_key_(std::move(data_key)), encrypt_(encrypt) {
  tweak_key.apply(tweak.data(), tweak_.data());
}

XtsStream::~XtsStream() {
  OPENSSL_cleanse(tweak_.data(), tweak_.size());
  OPENSSL_cleanse(held_.data(), held_.size());
}

void XtsStream::crypt(const std::uint8_t *in, const std::array<std::uint8_t, kBlock> &tweak,
                      std::uint8_t *out) const {
  std::array<std::uint8_t, kBlock> block;
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = in[i] ^ tweak[i];
  data_key_.apply(block.data(), block.data());
  for (std::size_t i = 0; i < kBlock; ++i) out[i] = block[i] ^ tweak[i];
}

// The tweak times x: a shift by one bit of the little-endian 128-bit number,
// reduced by x^128 + x^7 + x^2 + x + 1.
void XtsStream::next_tweak() {
  std::uint8_t carry = 0;
  for (std::uint8_t &byte : tweak_) {
    std::uint8_t next = static_cast<std::uint8_t>(byte >> 7);
    byte = static_cast<std::uint8_t>(byte << 1 | carry);
    carry = next;
  }
  if (carry != 0) {
    tweak_[0] ^= 0x87;
  }
}

Bytes XtsStream::update(std::span<const std::uint8_t> data) {
  // With two full blocks held, the first is not the last full block of the
  // data unit, so it can go; at most one block goes per call.
  Bytes out;
  for (std::uint8_t byte : data) {
    held_[held_size_++] = byte;
    if (held_size_ == kHeld) {
      out.resize(out.size() + kBlock);
      crypt(held_.data(), tweak_, out.data() + out.size() - kBlock);
      next_tweak();
      std::copy(held_.begin() + kBlock, held_.end(), held_.begin());
      held_size_ = kBlock;
    }
  }
  return out;
}

Bytes XtsStream::finish() {
  if (held_size_ == 0) {
    return {};
  }
  if (held_size_ < kBlock) {
    throw Refusal{st::kBadLength};
  }
  Bytes out(held_size_);
  if (held_size_ % kBlock == 0) {
    for (std::size_t at = 0; at < held_size_; at += kBlock) {
      crypt(held_.data() + at, tweak_, out.data() + at);
      next_tweak();
    }
    return out;
  }
  // Ciphertext stealing: the last full block is done with the tweak after
  // it when decrypting, and with its own when encrypting; the partial block
  // takes the head of that result and the other tweak covers the rest.
  std::size_t tail = held_size_ - kBlock;
  std::array<std::uint8_t, kBlock> first = tweak_;
  next_tweak();
  std::array<std::uint8_t, kBlock> second = tweak_;
  if (!encrypt_) {
    std::swap(first, second);
  }
  std::array<std::uint8_t, kBlock> stolen;
  crypt(held_.data(), first, stolen.data());
  std::copy(stolen.begin(), stolen.begin() + static_cast<std::ptrdiff_t>(tail),
            out.begin() + kBlock);
  std::copy(held_.begin() + kBlock, held_.begin() + static_cast<std::ptrdiff_t>(held_size_),
            stolen.begin());
  crypt(stolen.data(), second, out.data());
  OPENSSL_cleanse(stolen.data(), stolen.size());
  return out;
}

}  // namespace hexra::sim::engine
