// The host's operator new and delete: every block is overwritten before it is
// given back. The PIN passes through memory the host does not own on its way
// to the signer session — the JSON parser's token buffers, temporaries of the
// standard library — and this is the one place all of them are released.
// Replaces the global operators for the whole process (libraries included),
// so they are exported whatever the build's default visibility.
#include <cstdlib>
#include <new>

#include "block_size.h"
#include "client/secure_bytes.h"

namespace {

void *allocate(std::size_t n) noexcept { return std::malloc(n == 0 ? 1 : n); }

void *allocate_or_throw(std::size_t n) {
  void *p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void *p) noexcept {
  if (p == nullptr) return;
  hexra::client::wipe_memory(p, block_size(p));
  std::free(p);
}

}  // namespace

HEXRA_REPLACES void *operator new(std::size_t n) { return allocate_or_throw(n); }
HEXRA_REPLACES void *operator new[](std::size_t n) { return allocate_or_throw(n); }
HEXRA_REPLACES void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  return allocate(n);
}
HEXRA_REPLACES void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
  return allocate(n);
}
HEXRA_REPLACES void operator delete(void *p) noexcept { release(p); }
HEXRA_REPLACES void operator delete[](void *p) noexcept { release(p); }
HEXRA_REPLACES void operator delete(void *p, std::size_t) noexcept { release(p); }
HEXRA_REPLACES void operator delete[](void *p, std::size_t) noexcept { release(p); }
HEXRA_REPLACES void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
HEXRA_REPLACES void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
