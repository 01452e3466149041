// SHA-256 (FIPS 180-4): 64-byte block compression with the message schedule,
// an incremental context and the one-shot exported digest.
#include "sha256.h"
#include "sha256_blocks.h"

#include <cstring>

#include "hexra/tolk.h"
#include "link/wipe.h"

namespace hexra::tolk {
namespace {

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

// Kept outside the unnamed namespace because sha256_blocks_accelerated reads this same table, four
// constants at a time.
extern const std::uint32_t kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// `n` must be 1 to 31, since 0 would shift by 32, which is undefined; the calls here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

void compress(std::uint32_t h[8], const std::uint8_t *block) {
  std::uint32_t w[64];
  // Words are read big-endian whatever the host's byte order, so bytes 61 62 63 80 become
  // 0x61626380. Reading byte by byte also lets `block` have any alignment.
  for (std::size_t t = 0; t < 16; ++t) {
    w[t] = static_cast<std::uint32_t>(block[4 * t]) << 24 |
           static_cast<std::uint32_t>(block[4 * t + 1]) << 16 |
           static_cast<std::uint32_t>(block[4 * t + 2]) << 8 | block[4 * t + 3];
  }
  // Each new word reaches back at most 16 places: w[16] is made from w[0], w[1], w[9] and w[14],
  // all filled by then. Sums wrap modulo 2^32 as the algorithm requires.
  for (unsigned t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  // `k` is the eighth working variable, as the name `h` is taken by the state array.
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (unsigned t = 0; t < 64; ++t) {
    const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = k + s1 + ch + kSha256Round[t] + w[t];
    const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    // The variables shift from the last to the first so that each old value is copied before it is
    // overwritten; `e` in particular must take the old `d` before `d` becomes `c`.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the old state back in, instead of replacing it, is what chains this block to the ones
  // before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
  wipe(w, sizeof w);  // the schedule holds message (HMAC key) material
}

}  // namespace

void sha256_blocks_portable(std::uint32_t h[8], const std::uint8_t *data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += kSha256Block) compress(h, data);
}

// Both paths must give the same state for the same blocks, as a digest may be computed on either.
// Zero blocks leave `h` unchanged.
void sha256_blocks(std::uint32_t h[8], const std::uint8_t *data, std::size_t blocks) {
  if (sha256_accelerated_available()) {
    sha256_blocks_accelerated(h, data, blocks);
  } else {
    sha256_blocks_portable(h, data, blocks);
  }
}

// `block` needs no clearing, because `fill` of 0 marks none of its bytes as used.
void sha256_init(Sha256 &ctx) {
  std::memcpy(ctx.h, kInit, sizeof ctx.h);
  ctx.fill = 0;
  ctx.total = 0;
}

// Tops up a partial block first, then compresses whole blocks straight from `data` without
// copying, and keeps the rest. `fill` is therefore below 64 whenever this returns, which
// sha256_final relies on to have room for its 0x80 byte.
void sha256_update(Sha256 &ctx, const std::uint8_t *data, std::size_t len) {
  ctx.total += len;
  if (ctx.fill > 0) {
    // Takes what the block still lacks, or all of the input if that is less: with 60 bytes held
    // and 10 arriving, 4 complete the block and 6 go on below.
    const std::size_t take = len < kSha256Block - ctx.fill ? len : kSha256Block - ctx.fill;
    std::memcpy(ctx.block + ctx.fill, data, take);
    ctx.fill += take;
    data += take;
    len -= take;
    // A block still short here means the input is used up.
    if (ctx.fill < kSha256Block) return;
    sha256_blocks(ctx.h, ctx.block, 1);
    ctx.fill = 0;
  }
  const std::size_t whole = len / kSha256Block;
  if (whole > 0) {
    sha256_blocks(ctx.h, data, whole);
    data += whole * kSha256Block;
    len -= whole * kSha256Block;
  }
  if (len > 0) {
    std::memcpy(ctx.block, data, len);
    ctx.fill = len;
  }
}

void sha256_final(Sha256 &ctx, std::uint8_t out[32]) {
  // The length counts message bits only; the padding below is written directly into the block and
  // never added to `total`.
  const std::uint64_t bits = ctx.total * 8;
  ctx.block[ctx.fill++] = 0x80;
  // The last 8 bytes of the final block hold the length. A 55-byte tail plus 0x80 makes 56 and
  // still fits; a 56-byte tail makes 57, so this block is zero-filled and compressed, and the
  // length goes into one more.
  if (ctx.fill > 56) {
    std::memset(ctx.block + ctx.fill, 0, kSha256Block - ctx.fill);
    sha256_blocks(ctx.h, ctx.block, 1);
    ctx.fill = 0;
  }
  std::memset(ctx.block + ctx.fill, 0, 56 - ctx.fill);
  // The bit length is stored big-endian: a 3-byte message puts 24 in block[63] and zeros in the
  // seven bytes before it.
  for (unsigned i = 0; i < 8; ++i) {
    ctx.block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  }
  sha256_blocks(ctx.h, ctx.block, 1);
  for (std::size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(ctx.h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(ctx.h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(ctx.h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(ctx.h[i]);
  }
  wipe(&ctx, sizeof ctx);
}

}  // namespace hexra::tolk

extern "C" void tolk_sha256(const uint8_t *data, size_t len, uint8_t out[32]) {
  hexra::tolk::Sha256 ctx;
  hexra::tolk::sha256_init(ctx);
  // An empty message goes straight to the padding, so `data` is not read when `len` is 0.
  if (len > 0) hexra::tolk::sha256_update(ctx, data, len);
  hexra::tolk::sha256_final(ctx, out);
}
