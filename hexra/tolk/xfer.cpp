// The one request/reply exchange every TOLK command goes through (send() in
// xfer.h builds on it), and the two helpers the commands share (token MAC,
// r||s signature).
#include "xfer.h"
#include "wire_keys.h"

#include <cstring>

#include "hexra/link.h"

namespace hexra::tolk {

namespace {

constexpr std::size_t kHeader = HEXRA_FRAME_HDR_SIZE;
constexpr std::size_t kFrameOverhead = HEXRA_FRAME_MIN_SIZE;  // header and CRC
constexpr std::size_t kFrameBuf = HEXRA_FRAME_BUF_SIZE;

}  // namespace

vorn_status_t xfer(std::uint8_t sub, const std::uint8_t *payload, std::size_t len,
                   tolk_cbor_dec_t *dec, tolk_status_t *st) {
  // Internal misuse and payloads that cannot fit the shared frame buffer are
  // refused before the frame (or the caller's status byte) is touched.
  if (dec == nullptr || st == nullptr || (len > 0 && payload == nullptr)) return E_INVALID;
  if (len > kFrameBuf - kFrameOverhead) return E_INVALID;

  std::uint8_t *frame = cmd_buf_ptr_get();
  if (frame == nullptr) return E_INVALID;
  *st = TOLK_INTERNAL;

  const auto total = static_cast<std::uint32_t>((len + kFrameOverhead) & 0xFFFFu);
  cmd_header_init(frame, total, HEXRA_FRAME_CMD_CODE, TOLK_FEATURE, sub);
  if (len > 0) std::memcpy(frame + kHeader, payload, len);
  const vorn_status_t crc = cmd_crc_calc(frame);
  if (crc != SUCCESS) return crc;

  const vorn_status_t rc = cmd_execution(frame, TOLK_REPLY_FRAME_LEN);
  if (rc != SUCCESS) return rc;

  if (!tolk_cbor_dec_init(dec, frame + kHeader, TOLK_REPLY_WINDOW)) return E_ERROR;
  std::uint64_t status = 0;
  if (!tolk_cbor_get_uint(dec, wire::rep::common::kStatus, &status)) return E_ERROR;
  *st = static_cast<tolk_status_t>(status & 0xFFu);
  return SUCCESS;
}

void token_mac(const std::uint8_t *uv_token, std::uint8_t sub, std::uint8_t out[32]) {
  const std::uint8_t msg[1] = {sub};
  tolk_hmac_sha256(uv_token, UV_TOKEN_LEN, msg, sizeof msg, out);
}

vorn_status_t read_sig(const tolk_cbor_dec_t *dec, std::uint64_t key_r, std::uint64_t key_s,
                       std::uint8_t *sig) {
  const std::uint8_t *r = nullptr;
  const std::uint8_t *s = nullptr;
  if (!tolk_cbor_get_bstr_exact(dec, key_r, &r, SIG_LEN)) return E_ERROR;
  if (!tolk_cbor_get_bstr_exact(dec, key_s, &s, SIG_LEN)) return E_ERROR;
  std::memcpy(sig, r, SIG_LEN);
  std::memcpy(sig + SIG_LEN, s, SIG_LEN);
  return SUCCESS;
}

}  // namespace hexra::tolk
