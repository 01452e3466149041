// A malloc for the processes whose core images the tests search: a block once
// freed is never handed out again, so what a program frees without wiping
// stays in its memory for the search to find, instead of surviving only when
// no later allocation happens to reuse it. Loaded with LD_PRELOAD; memory
// comes from fresh anonymous mappings (zero-filled, so calloc needs no
// clearing) and is never returned.
#include <errno.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kArena = std::size_t{16} << 20;
constexpr std::size_t kMinAlign = 16;
constexpr std::size_t kPage = 4096;

std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
std::uintptr_t g_next = 0;
std::uintptr_t g_end = 0;

std::uintptr_t round_up(std::uintptr_t v, std::size_t align) {
  return (v + align - 1) & ~(align - 1);
}

// The block's size sits in the word before it.
std::size_t &size_of(void *block) { return static_cast<std::size_t *>(block)[-1]; }

void *take(std::size_t size, std::size_t align) {
  if (align < kMinAlign) align = kMinAlign;
  if ((align & (align - 1)) != 0 || size > (SIZE_MAX >> 2) || align > (SIZE_MAX >> 2)) {
    errno = EINVAL;
    return nullptr;
  }
  if (size == 0) size = 1;
  while (g_busy.test_and_set(std::memory_order_acquire)) {
  }
  std::uintptr_t block = round_up(g_next + sizeof(std::size_t), align);
  if (g_next == 0 || block + size > g_end) {
    const std::size_t length = round_up(size + align + sizeof(std::size_t) + kArena, kPage);
    void *arena =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena == MAP_FAILED) {
      g_busy.clear(std::memory_order_release);
      errno = ENOMEM;
      return nullptr;
    }
    g_next = reinterpret_cast<std::uintptr_t>(arena);
    g_end = g_next + length;
    block = round_up(g_next + sizeof(std::size_t), align);
  }
  g_next = block + size;
  g_busy.clear(std::memory_order_release);
  void *p = reinterpret_cast<void *>(block);
  size_of(p) = size;
  return p;
}

}  // namespace

// Exported whatever the build's default visibility, so that they interpose.
#define KEEP_FREED_API __attribute__((visibility("default")))

extern "C" {

KEEP_FREED_API void *malloc(std::size_t size) noexcept { return take(size, kMinAlign); }

KEEP_FREED_API void free(void *) noexcept {}

KEEP_FREED_API void *calloc(std::size_t n, std::size_t size) noexcept {
  if (size != 0 && n > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return take(n * size, kMinAlign);
}

KEEP_FREED_API void *realloc(void *old, std::size_t size) noexcept {
  void *p = take(size, kMinAlign);
  if (p != nullptr && old != nullptr) {
    std::memcpy(p, old, size < size_of(old) ? size : size_of(old));
  }
  return p;
}

KEEP_FREED_API void *memalign(std::size_t align, std::size_t size) noexcept {
  return take(size, align);
}
KEEP_FREED_API void *aligned_alloc(std::size_t align, std::size_t size) noexcept {
  return take(size, align);
}
KEEP_FREED_API void *valloc(std::size_t size) noexcept { return take(size, kPage); }
KEEP_FREED_API void *pvalloc(std::size_t size) noexcept {
  return take(round_up(size, kPage), kPage);
}

KEEP_FREED_API int posix_memalign(void **out, std::size_t align, std::size_t size) noexcept {
  if (align % sizeof(void *) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void *p = take(size, align);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

KEEP_FREED_API std::size_t malloc_usable_size(void *p) noexcept {
  return p == nullptr ? 0 : size_of(p);
}

}  // extern "C"
