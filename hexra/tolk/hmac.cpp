// HMAC-SHA-256 (RFC 2104): keys longer than one block are hashed first, then
// zero-padded to 64 bytes and combined with the 0x36 and 0x5C pads. Key
// material, pads and the inner digest are wiped before returning; `out` is
// written last, so it may alias the key or the message.
#include "hmac.h"

#include <cstdint>
#include <cstring>

#include "hexra/tolk.h"
#include "link/wipe.h"

namespace hexra::tolk {

void hmac_sha256_init(HmacSha256 &ctx, const std::uint8_t *key, std::size_t key_len) {
  struct {
    std::uint8_t k0[kSha256Block];
    std::uint8_t pad[kSha256Block];
  } s;
  hexra::WipeOnExit<decltype(s)> wipe_s(s);

  std::memset(s.k0, 0, sizeof s.k0);
  if (key_len > kSha256Block) {
    sha256_init(ctx.inner);
    sha256_update(ctx.inner, key, key_len);
    sha256_final(ctx.inner, s.k0);
  } else if (key_len > 0) {
    std::memcpy(s.k0, key, key_len);
  }

  for (std::size_t i = 0; i < kSha256Block; ++i) {
    s.pad[i] = static_cast<std::uint8_t>(s.k0[i] ^ 0x36);
  }
  sha256_init(ctx.inner);
  sha256_update(ctx.inner, s.pad, kSha256Block);
  for (std::size_t i = 0; i < kSha256Block; ++i) {
    s.pad[i] = static_cast<std::uint8_t>(s.k0[i] ^ 0x5C);
  }
  sha256_init(ctx.outer);
  sha256_update(ctx.outer, s.pad, kSha256Block);
}

void hmac_sha256_update(HmacSha256 &ctx, const std::uint8_t *data, std::size_t len) {
  if (len > 0) sha256_update(ctx.inner, data, len);
}

void hmac_sha256_final(HmacSha256 &ctx, std::uint8_t out[32]) {
  struct {
    std::uint8_t inner[kSha256Len];
    std::uint8_t mac[kSha256Len];
  } s;
  hexra::WipeOnExit<decltype(s)> wipe_s(s);
  sha256_final(ctx.inner, s.inner);
  sha256_update(ctx.outer, s.inner, kSha256Len);
  sha256_final(ctx.outer, s.mac);
  std::memcpy(out, s.mac, kSha256Len);
}

}  // namespace hexra::tolk

extern "C" void tolk_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *msg,
                                 size_t msg_len, uint8_t out[32]) {
  using namespace hexra::tolk;
  HmacSha256 ctx;
  hmac_sha256_init(ctx, key, key_len);
  hmac_sha256_update(ctx, msg, msg_len);
  hmac_sha256_final(ctx, out);  // wipes ctx
}
