// HMAC-SHA-256 (RFC 2104): keys longer than one block are hashed first, then
// zero-padded to 64 bytes and combined with the 0x36 and 0x5C pads. Key
// material, pads and the inner digest are wiped before returning; `out` is
// written last, so it may alias the key or the message.
#include <cstdint>
#include <cstring>

#include "hexra/tolk.h"
#include "sha256.h"
#include "wipe.h"

extern "C" void tolk_hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *msg,
                                 size_t msg_len, uint8_t out[32]) {
  using namespace hexra::tolk;
  struct Secrets {
    std::uint8_t k0[kSha256Block];
    std::uint8_t pad[kSha256Block];
    std::uint8_t inner[kSha256Len];
    std::uint8_t mac[kSha256Len];
    Sha256 ctx;
  } s;
  WipeOnExit<Secrets> wipe_secrets(s);

  std::memset(s.k0, 0, sizeof s.k0);
  if (key_len > kSha256Block) {
    sha256_init(s.ctx);
    sha256_update(s.ctx, key, key_len);
    sha256_final(s.ctx, s.k0);
  } else if (key_len > 0) {
    std::memcpy(s.k0, key, key_len);
  }

  for (std::size_t i = 0; i < kSha256Block; ++i) s.pad[i] = static_cast<std::uint8_t>(s.k0[i] ^ 0x36);
  sha256_init(s.ctx);
  sha256_update(s.ctx, s.pad, kSha256Block);
  if (msg_len > 0) sha256_update(s.ctx, msg, msg_len);
  sha256_final(s.ctx, s.inner);

  for (std::size_t i = 0; i < kSha256Block; ++i) s.pad[i] = static_cast<std::uint8_t>(s.k0[i] ^ 0x5C);
  sha256_init(s.ctx);
  sha256_update(s.ctx, s.pad, kSha256Block);
  sha256_update(s.ctx, s.inner, kSha256Len);
  sha256_final(s.ctx, s.mac);

  std::memcpy(out, s.mac, kSha256Len);
}
