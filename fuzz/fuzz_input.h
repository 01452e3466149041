// The fuzzer's bytes read as a stream of small values; past the end every
// read gives zeros (or an empty span), so a target never runs out of input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hexra::fuzz {

class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : p_(data), left_(size) {}
  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  std::size_t u16() { return std::size_t{byte()} | std::size_t{byte()} << 8; }
  unsigned long u32() { return u16() | static_cast<unsigned long>(u16()) << 16; }
  // The next `n` bytes, or as many as are left.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, left_);
    std::span<const std::uint8_t> out(p_, n);
    p_ += n;
    left_ -= n;
    return out;
  }
  bool empty() const { return left_ == 0; }

 private:
  const std::uint8_t *p_;
  std::size_t left_;
};

}  // namespace hexra::fuzz
