// Session keys of the encrypted user-verification channel: HKDF-SHA-256 with a
// 32-byte zero salt over the ECDH shared secret (its raw X coordinate), one
// 32-byte expansion block per label.
#include <cstdint>

#include "hexra/tolk.h"
#include "hkdf.h"
#include "hmac.h"
#include "link/wipe.h"

namespace hexra::tolk {

// The salt is the HMAC key and the input keying material is the message; swapping the two would
// still run but give different keys.
void hkdf_extract(const std::uint8_t *salt, std::size_t salt_len, const std::uint8_t *ikm,
                  std::size_t ikm_len, std::uint8_t prk[32]) {
  tolk_hmac_sha256(salt, salt_len, ikm, ikm_len, prk);
}

// Only the first HKDF block is made, so no previous block is fed in ahead of `info`, and the
// output is fixed at 32 bytes.
void hkdf_expand_first_block(const std::uint8_t prk[32], const std::uint8_t *info,
                             std::size_t info_len, std::uint8_t out[32]) {
  static constexpr std::uint8_t kCounter = 0x01;
  HmacSha256 ctx;
  hmac_sha256_init(ctx, prk, 32);
  hmac_sha256_update(ctx, info, info_len);
  hmac_sha256_update(ctx, &kCounter, 1);
  hmac_sha256_final(ctx, out);  // wipes ctx
}

}  // namespace hexra::tolk

namespace {

// One length serves the salt, the PRK and the shared secret, so `shared` must point at 32 readable
// bytes.
constexpr std::size_t kKeyLen = 32;
// Spelled as single characters so that no terminating NUL is counted: sizeof gives 14, and exactly
// those bytes enter the HMAC.
constexpr std::uint8_t kInfoEnc[] = {'T', 'O', 'L', 'K', '-', 'u', 'v',
                                     '-', 'e', 'n', 'c', '-', 'v', '3'};
constexpr std::uint8_t kInfoMac[] = {'T', 'O', 'L', 'K', '-', 'u', 'v',
                                     '-', 'm', 'a', 'c', '-', 'v', '3'};

}  // namespace

extern "C" vorn_status_t hexra_tolk_derive_session_keys(const uint8_t *shared, uint8_t *k_enc_out,
                                                        uint8_t *k_mac_out) {
  using namespace hexra::tolk;
  if (shared == nullptr || k_enc_out == nullptr || k_mac_out == nullptr) return E_INVALID;
  const std::uint8_t salt0[kKeyLen] = {};
  std::uint8_t prk[kKeyLen];
  // Set up before the PRK is filled, so it is wiped on return; `shared` and the two output keys
  // are not wiped here.
  hexra::WipeOnExit<decltype(prk)> wipe_prk(prk);
  hkdf_extract(salt0, sizeof salt0, shared, kKeyLen, prk);
  // Both keys come from the same PRK and differ only through their label, so the two labels must
  // stay distinct.
  hkdf_expand_first_block(prk, kInfoEnc, sizeof kInfoEnc, k_enc_out);
  hkdf_expand_first_block(prk, kInfoMac, sizeof kInfoMac, k_mac_out);
  return SUCCESS;
}
