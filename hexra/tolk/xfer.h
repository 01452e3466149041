// The TOLK exchange shared by every command, and helpers the commands share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hexra/tolk.h"
#include "link/wipe.h"

namespace hexra::tolk {

// A request map under construction. Requests carry PIN hashes, encrypted PIN
// hashes and MACs made with tokens or session keys, so the buffer is wiped
// when the request goes, whatever the outcome. Every command builds its
// request in one of these and sends it with send().
template <std::size_t N>
struct Request {
  std::uint8_t buf[N] = {};
  tolk_cbor_enc_t enc{};
  Request() { tolk_cbor_enc_init(&enc, buf, N); }
  ~Request() { wipe(buf, N); }
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;
  bool fits() const { return enc.ok == 1; }
};

// Builds the request frame (feature 0x15, `sub`, the payload) in the shared
// frame buffer, exchanges it for a 456-byte reply and sets `dec` over the
// 448-byte reply window. `st` is TOLK_INTERNAL until a reply map with key 0
// was decoded; then it holds that key's low 8 bits. A payload of length 0
// sends an 8-byte frame.
vorn_status_t xfer(std::uint8_t sub, const std::uint8_t *payload, std::size_t len,
                   tolk_cbor_dec_t *dec, tolk_status_t *st);

// Sends a request through xfer(); one that did not fit its buffer is refused
// with E_INVALID before anything (the status byte included) is touched.
template <std::size_t N>
vorn_status_t send(std::uint8_t sub, const Request<N> &req, tolk_cbor_dec_t *dec,
                   tolk_status_t *st) {
  if (!req.fits()) return E_INVALID;
  return xfer(sub, req.buf, req.enc.len, dec, st);
}

// Sends a command without payload (an 8-byte frame).
inline vorn_status_t send(std::uint8_t sub, tolk_cbor_dec_t *dec, tolk_status_t *st) {
  return xfer(sub, nullptr, 0, dec, st);
}

// HMAC-SHA-256(uv_token, one byte `sub`): the token MAC of privileged commands.
void token_mac(const std::uint8_t *uv_token, std::uint8_t sub, std::uint8_t out[32]);

// r from key_r and s from key_s, each a 32-byte byte string, into sig[64].
vorn_status_t read_sig(const tolk_cbor_dec_t *dec, std::uint64_t key_r, std::uint64_t key_s,
                       std::uint8_t *sig);

}  // namespace hexra::tolk
