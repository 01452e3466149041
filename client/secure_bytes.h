// Byte buffers of the protocol client. Secrets (PIN hashes, UV tokens, channel
// and session keys) live in SecureBytes or Wiped<T>, which overwrite their
// memory with OPENSSL_cleanse before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include <openssl/crypto.h>

namespace hexra::client {

// The one wipe of the host and the tools. OPENSSL_cleanse writes through a
// pointer the compiler cannot see through, so the stores are never dropped as
// dead even when the memory is freed right after.
inline void wipe_memory(void *p, std::size_t n) noexcept { OPENSSL_cleanse(p, n); }

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U> &) noexcept {}
  T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
  void deallocate(T *p, std::size_t n) noexcept {
    wipe_memory(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U> &) const noexcept {
    return true;
  }
};

// Wiped on every release of its storage, reallocation included.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecureBytes secure_copy(ByteView v) { return SecureBytes(v.begin(), v.end()); }

// A plain C record that holds secrets; zero-initialised, wiped on destruction.
template <typename T>
class Wiped {
 public:
  Wiped() noexcept : value_{} {}
  explicit Wiped(const T &v) noexcept : value_(v) {}
  Wiped(const Wiped &o) noexcept : value_(o.value_) {}
  Wiped &operator=(const Wiped &o) noexcept {
    value_ = o.value_;
    return *this;
  }
  ~Wiped() { wipe_memory(&value_, sizeof value_); }

  T &get() noexcept { return value_; }
  const T &get() const noexcept { return value_; }
  T *operator->() noexcept { return &value_; }
  const T *operator->() const noexcept { return &value_; }

 private:
  T value_;
};

}  // namespace hexra::client
