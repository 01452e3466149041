// SHA-256 blocks with the x86 SHA extensions (SHA-NI): four rounds per pair of
// sha256rnds2, the message schedule with sha256msg1/msg2. Chosen at run time
// by the processor's feature bits; other processors and compilers use the
// portable rounds.
#include "sha256_blocks.h"

#include "link/wipe.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>

namespace hexra::tolk {

bool sha256_accelerated_available() {
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return available;
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_accelerated(std::uint32_t h[8],
                                                                           const std::uint8_t *data,
                                                                           std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The state as the instructions want it: ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

  __m128i w[4];  // the last sixteen schedule words, four to an entry
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i) {
      __m128i &words = w[i % 4];
      if (i < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)),
                                 byte_swap);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
        __m128i next = _mm_sha256msg1_epu32(words, w[(i + 1) % 4]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
        words = _mm_sha256msg2_epu32(next, w[(i + 3) % 4]);
      }
      __m128i msg = _mm_add_epi32(
          words, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kSha256Round + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(tmp, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(cdgh, tmp, 8));
  wipe(w, sizeof w);  // the schedule holds message (HMAC key) material
}

}  // namespace hexra::tolk

#else

namespace hexra::tolk {

bool sha256_accelerated_available() { return false; }

void sha256_blocks_accelerated(std::uint32_t h[8], const std::uint8_t *data, std::size_t blocks) {
  sha256_blocks_portable(h, data, blocks);
}

}  // namespace hexra::tolk

#endif
