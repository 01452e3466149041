// The usable size of a block from malloc: the C library's own query
// (malloc_usable_size with glibc, _msize on Windows, malloc_size on macOS).
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <malloc.h>
inline std::size_t block_size(void *p) noexcept { return _msize(p); }
#elif defined(__APPLE__)
#include <malloc/malloc.h>
inline std::size_t block_size(void *p) noexcept { return malloc_size(p); }
#else
#include <malloc.h>
inline std::size_t block_size(void *p) noexcept { return malloc_usable_size(p); }
#endif

// Windows programs link their operators new and delete statically; elsewhere
// the host's are exported so that libraries use them too.
#if defined(_WIN32)
#define HEXRA_REPLACES
#else
#define HEXRA_REPLACES __attribute__((visibility("default")))
#endif
