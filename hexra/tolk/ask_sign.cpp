// Signing with an application key: single-shot under a UV token, and inside
// a signing session, where the evidence record is checked against the
// session and the request before anything is handed out and the session's
// sequence number advances.
#include <cstring>

#include "ct.h"
#include "hexra/tolk.h"
#include "link/wipe.h"
#include "wire_keys.h"
#include "xfer.h"

namespace {

using namespace hexra::tolk;
namespace key = wire::req::ask_sign;
namespace got = wire::rep::ask_sign;

constexpr std::size_t kSignCap = 256;
constexpr std::size_t kSessionSignCap = 320;
constexpr std::size_t kSignAuthCap = 160;
constexpr std::size_t kHashLen = 32;
constexpr char kSignDomain[] = "TOLK-UV1";

// The array a session signature request is MACed over (7 items).
bool encode_sign_auth(const SignSessionT &s, std::size_t label_len, std::uint32_t seq,
                      const std::uint8_t *payload_hash, const std::uint8_t *info_hash,
                      std::uint8_t (&buf)[kSignAuthCap], std::size_t *out_len) {
  tolk_cbor_enc_t enc;
  tolk_cbor_enc_init(&enc, buf, sizeof buf);
  // The count must equal the items added below: domain, session id, sequence, subcommand, label
  // and two hashes make 7.
  tolk_cbor_enc_arr(&enc, 7);
  // sizeof counts the terminating NUL, so the text goes in as 9 - 1 = 8 bytes.
  tolk_cbor_enc_tstr(&enc, kSignDomain, sizeof kSignDomain - 1);
  tolk_cbor_enc_bstr(&enc, s.session_id, SESSION_ID_LEN);
  tolk_cbor_enc_uint(&enc, seq);
  tolk_cbor_enc_uint(&enc, TOLK_SUB_ASK_SIGN);
  tolk_cbor_enc_tstr(&enc, s.ask_label, label_len);
  tolk_cbor_enc_bstr(&enc, payload_hash, kHashLen);
  tolk_cbor_enc_bstr(&enc, info_hash, kHashLen);
  // The encoder's flag is sticky, so this one test covers the calls above; *out_len stays
  // unwritten when something did not fit.
  if (enc.ok != 1) return false;
  *out_len = enc.len;
  return true;
}

// The evidence of an OK session reply must parse and describe this session,
// this sequence number and this payload.
bool evidence_matches(const std::uint8_t *ev, std::size_t ev_len, const SignSessionT &s,
                      std::uint32_t seq, const std::uint8_t *payload_hash) {
  EvidenceInfoT info;
  if (hexra_tolk_evidence_parse_v3(ev, static_cast<std::uint32_t>(ev_len), &info) != SUCCESS) {
    return false;
  }
  bool ok = ct_equal(info.session_id, s.session_id, SESSION_ID_LEN);
  // Evidence made for sequence 4 fails a request sent with 5, so an earlier reply cannot stand in
  // for this one.
  ok = ok && info.session_sequence == seq;
  ok = ok && info.up_policy == s.up_policy && info.uv_window_ms == s.uv_window_ms &&
       info.up_window_ms == s.up_window_ms;
  ok = ok && ct_equal(info.payload_hash, payload_hash, kHashLen);
  return ok;
}

}  // namespace

extern "C" {

// The request carries a MAC computed from the token, not the token itself. A device refusal
// returns SUCCESS with *st other than TOLK_OK and *evidence_len 0, so a caller must test both
// results before using the outputs.
vorn_status_t hexra_tolk_ask_sign(const uint8_t *uv_token, const char *label,
                                  const uint8_t *payload_hash, const uint8_t *payload_info,
                                  uint32_t payload_info_len, uint8_t *evidence,
                                  uint32_t evidence_cap, uint32_t *evidence_len, uint8_t *sig,
                                  tolk_status_t *st) {
  if (uv_token == nullptr || label == nullptr || payload_hash == nullptr || evidence == nullptr ||
      evidence_len == nullptr || sig == nullptr || st == nullptr) {
    return E_INVALID;
  }
  *evidence_len = 0;
  if (payload_info_len > PAYLOAD_INFO_MAX) return E_INVALID;
  if (payload_info == nullptr && payload_info_len != 0) return E_INVALID;

  std::uint8_t mac[32];
  // The guard is in place before token_mac fills the buffer, so each return below passes through
  // it.
  hexra::WipeOnExit<decltype(mac)> wipe_mac(mac);
  token_mac(uv_token, TOLK_SUB_ASK_SIGN, mac);

  Request<kSignCap> req;
  // A definite-length map states its pair count first: MAC, label and payload hash make 3, payload
  // info a fourth. Empty info is left out, not sent as an empty string.
  tolk_cbor_enc_map(&req.enc, payload_info_len > 0 ? 4 : 3);
  tolk_cbor_enc_kv_bstr(&req.enc, key::kMac, mac, sizeof mac);
  tolk_cbor_enc_kv_tstr(&req.enc, key::kLabel, label, std::strlen(label));
  tolk_cbor_enc_kv_bstr(&req.enc, key::kPayloadHash, payload_hash, kHashLen);
  if (payload_info_len > 0) {
    tolk_cbor_enc_kv_bstr(&req.enc, key::kPayloadInfo, payload_info, payload_info_len);
  }

  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_ASK_SIGN, req, &dec, st);
  if (rc != SUCCESS || *st != TOLK_OK) return rc;

  const std::uint8_t *ev = nullptr;
  std::size_t ev_len = 0;
  // ev is a view into the decoder's window, hence the copy below. With a 100-byte evidence buffer,
  // 101 bytes give E_ERROR and *evidence_len stays 0.
  if (!tolk_cbor_get_bstr_max(&dec, got::kEvidence, &ev, &ev_len, EV_MAX_LEN) ||
      ev_len > evidence_cap) {
    return E_ERROR;
  }
  if (ev_len > 0) std::memcpy(evidence, ev, ev_len);
  *evidence_len = static_cast<std::uint32_t>(ev_len);
  // The evidence is already copied out here, so only the return code tells whether evidence and
  // signature belong together.
  return read_sig(&dec, got::kR, got::kS, sig);
}

// next_sequence is read once at the start and written only after an OK reply; 0 marks a session
// that has ended. Calls on one session must not overlap, or both would sign under the same number.
vorn_status_t hexra_tolk_ask_sign_session(SignSessionT *session, const uint8_t *payload_hash,
                                          const uint8_t *payload_info, uint32_t payload_info_len,
                                          uint8_t *evidence, uint32_t evidence_cap,
                                          uint32_t *evidence_len, uint8_t *sig, tolk_status_t *st) {
  if (session == nullptr || payload_hash == nullptr || evidence == nullptr ||
      evidence_len == nullptr || sig == nullptr || st == nullptr) {
    return E_INVALID;
  }
  // A label that fills the whole field without a terminator is refused as
  // well: no session opened by this library looks like that.
  const std::size_t label_len = strnlen(session->ask_label, sizeof session->ask_label);
  if (label_len == 0 || label_len == sizeof session->ask_label) return E_INVALID;
  if (payload_info_len > PAYLOAD_INFO_MAX || session->next_sequence == 0) return E_INVALID;
  // The refusals up to here leave *evidence_len untouched; later failures find it already cleared.
  if (payload_info == nullptr && payload_info_len != 0) return E_INVALID;

  *evidence_len = 0;
  const std::uint32_t seq = session->next_sequence;

  static constexpr std::uint8_t kNoInfo[1] = {0};
  std::uint8_t info_hash[kHashLen];
  // The MACed array has an info hash even when no info is sent, which keeps it at 7 items. In that
  // case the length is 0, so the byte in kNoInfo only supplies a non-null pointer.
  tolk_sha256(payload_info_len > 0 ? payload_info : kNoInfo, payload_info_len, info_hash);

  std::uint8_t auth[kSignAuthCap];
  std::size_t auth_len = 0;
  if (!encode_sign_auth(*session, label_len, seq, payload_hash, info_hash, auth, &auth_len)) {
    return E_INVALID;
  }
  std::uint8_t request_mac[32];
  hexra::WipeOnExit<decltype(request_mac)> wipe_mac(request_mac);
  tolk_hmac_sha256(session->token, UV_TOKEN_LEN, auth, auth_len, request_mac);

  Request<kSessionSignCap> req;
  // MAC, label, payload hash, session id and sequence make 5 pairs. Info travels in full as the
  // sixth, while the MAC covers its hash.
  tolk_cbor_enc_map(&req.enc, payload_info_len > 0 ? 6 : 5);
  tolk_cbor_enc_kv_bstr(&req.enc, key::kMac, request_mac, sizeof request_mac);
  tolk_cbor_enc_kv_tstr(&req.enc, key::kLabel, session->ask_label, label_len);
  tolk_cbor_enc_kv_bstr(&req.enc, key::kPayloadHash, payload_hash, kHashLen);
  if (payload_info_len > 0) {
    tolk_cbor_enc_kv_bstr(&req.enc, key::kPayloadInfo, payload_info, payload_info_len);
  }
  tolk_cbor_enc_kv_bstr(&req.enc, key::kSessionId, session->session_id, SESSION_ID_LEN);
  tolk_cbor_enc_kv_uint(&req.enc, key::kSequence, seq);

  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_ASK_SIGN, req, &dec, st);
  // Transport failures and device refusals leave the session as it was.
  if (rc != SUCCESS || *st != TOLK_OK) return rc;

  // From here on an OK reply that fails a check ends the session.
  const std::uint8_t *ev = nullptr;
  std::size_t ev_len = 0;
  // The order matters: evidence_matches runs only once ev and ev_len are set and within bounds,
  // and nothing reaches the caller's buffer before it passes.
  if (!tolk_cbor_get_bstr_max(&dec, got::kEvidence, &ev, &ev_len, EV_MAX_LEN) ||
      ev_len > evidence_cap || !evidence_matches(ev, ev_len, *session, seq, payload_hash)) {
    session->next_sequence = 0;
    return E_ERROR;
  }
  std::memcpy(evidence, ev, ev_len);
  *evidence_len = static_cast<std::uint32_t>(ev_len);
  if (read_sig(&dec, got::kR, got::kS, sig) != SUCCESS) {
    session->next_sequence = 0;
    return E_ERROR;
  }
  // After 7 comes 8. After 0xFFFFFFFF the sum wraps to 0, which the check at the top refuses, so
  // no number is used twice.
  session->next_sequence = seq + 1u;
  return SUCCESS;
}

}  // extern "C"
