// Opening a signing session: the session variant of UV_AUTHENTICATE, whose
// request and response are authenticated with k_mac, and the check of the
// device's Effective_Policy_Auth before the caller's SignSessionT is filled.
#include <cstring>

#include "ct.h"
#include "hexra/tolk.h"
#include "link/wipe.h"
#include "session_encode.h"
#include "wire_keys.h"
#include "xfer.h"

namespace {

using namespace hexra::tolk;
namespace ask = wire::req::uv_authenticate;
namespace got = wire::rep::uv_authenticate;

// Length of an HMAC-SHA-256 result; k_mac is used with this length as well, so callers must supply
// 32 key bytes.
constexpr std::size_t kMacLen = 32;
constexpr std::size_t kUvRequestMapCap = 256;

// Length of a label of 1..ASK_LABEL_MAX bytes, or 0 when it is null, empty
// or longer; never reads more than ASK_LABEL_MAX + 1 bytes.
std::size_t label_len(const char *label) {
  if (label == nullptr) return 0;
  // Looking one byte past the limit separates a label of exactly ASK_LABEL_MAX bytes, which is
  // accepted, from a longer one, which becomes 0 instead of being cut short.
  const std::size_t n = strnlen(label, ASK_LABEL_MAX + 1);
  return n > ASK_LABEL_MAX ? 0 : n;
}

// Applied both to the policy the caller requests and to the one the device grants, so an unknown
// value is refused in either direction.
bool valid_up_policy(std::uint8_t p) {
  return p == UP_POLICY_DIRECT || p == UP_POLICY_CACHED || p == UP_POLICY_NONE;
}

// Unsigned integer under `key` no larger than `max`.
bool get_uint_max(const tolk_cbor_dec_t &dec, std::uint64_t key, std::uint64_t max,
                  std::uint64_t *out) {
  std::uint64_t v = 0;
  // Refusing large values here keeps the callers' narrowing casts exact. Without the limit,
  // 0x100000005 would be stored in 32 bits as 5.
  if (!tolk_cbor_get_uint(&dec, key, &v) || v > max) return false;
  *out = v;
  return true;
}

// Copies only when the byte string is exactly n bytes long; otherwise dst is left alone. dst must
// have room for n bytes.
bool get_copy(const tolk_cbor_dec_t &dec, std::uint64_t key, std::uint8_t *dst, std::size_t n) {
  const std::uint8_t *p = nullptr;
  if (!tolk_cbor_get_bstr_exact(&dec, key, &p, n)) return false;
  std::memcpy(dst, p, n);
  return true;
}

// Reads the granted session from an OK reply into `r` (retries already set)
// and checks the response MAC under k_mac.
vorn_status_t read_session_reply(const tolk_cbor_dec_t &dec, const std::uint8_t *k_mac,
                                 SessionResponseT *r) {
  std::uint64_t seq = 0, uv_window = 0, up_policy = 0, up_window = 0;
  const std::uint8_t *reply_mac = nullptr;
  // Each field is stored in `r` as it is read, because the MAC is recomputed from `r` and not from
  // the received bytes. A failure midway therefore leaves `r` partly filled, and it must not be
  // used after E_ERROR.
  if (!get_copy(dec, got::kTokenIv, r->token_iv, sizeof r->token_iv)) return E_ERROR;
  if (!get_copy(dec, got::kTokenEnc, r->token_enc, sizeof r->token_enc)) return E_ERROR;
  if (!get_copy(dec, got::kSessionId, r->session_id, sizeof r->session_id)) return E_ERROR;
  if (!get_uint_max(dec, got::kInitialSequence, 0xFFFFFFFFu, &seq)) return E_ERROR;
  r->initial_sequence = static_cast<std::uint32_t>(seq);
  if (!get_uint_max(dec, got::kUvWindow, 0xFFFFFFFFu, &uv_window)) return E_ERROR;
  r->effective_uv_window_ms = static_cast<std::uint32_t>(uv_window);
  if (!get_uint_max(dec, got::kUpPolicy, 0xFFu, &up_policy)) return E_ERROR;
  r->effective_up_policy = static_cast<std::uint8_t>(up_policy);
  if (!get_uint_max(dec, got::kUpWindow, 0xFFFFFFFFu, &up_window)) return E_ERROR;
  r->effective_up_window_ms = static_cast<std::uint32_t>(up_window);
  if (!get_copy(dec, got::kPolicyAuth, r->effective_policy_auth, sizeof r->effective_policy_auth)) {
    return E_ERROR;
  }
  if (!tolk_cbor_get_bstr_exact(&dec, got::kResponseMac, &reply_mac, kMacLen)) return E_ERROR;

  std::uint8_t arr[kUvResponseCap];
  std::size_t arr_len = 0;
  // All nine items, retries_remaining included, must be in `r` by now; a field set later would not
  // be covered by the MAC.
  if (!encode_uv_response(*r, arr, &arr_len)) return E_ERROR;
  std::uint8_t expected[kMacLen];
  hexra::WipeOnExit<decltype(expected)> wipe_expected(expected);
  tolk_hmac_sha256(k_mac, kMacLen, arr, arr_len, expected);
  // A wrong MAC gives the same E_ERROR as a missing field, so callers cannot tell the two cases
  // apart.
  return ct_equal(expected, reply_mac, kMacLen) ? SUCCESS : E_ERROR;
}

}  // namespace

// Asks for a session and leaves the token encrypted in `response`. The caller then decrypts it and
// passes the plaintext to hexra_tolk_sign_session_init, which checks the policy before the session
// is usable.
extern "C" vorn_status_t hexra_tolk_uv_authenticate_session_enc(
    const uint8_t *host_pub, const uint8_t *iv, const uint8_t *pin_hash_enc, const uint8_t *k_mac,
    const SessionOptionsT *options, SessionResponseT *response, tolk_status_t *st) {
  if (host_pub == nullptr || iv == nullptr || pin_hash_enc == nullptr || k_mac == nullptr ||
      options == nullptr || response == nullptr || st == nullptr) {
    return E_INVALID;
  }
  const std::size_t lab_len = label_len(options->ask_label);
  if (lab_len == 0 || !valid_up_policy(options->requested_up_policy)) return E_INVALID;

  // The MACed array carries the encrypted PIN hash as the request does.
  std::uint8_t auth[kUvRequestAuthCap];
  // Declared after the buffer it guards, so it is destroyed first and wipes the bytes on every
  // return path.
  hexra::WipeOnExit<decltype(auth)> wipe_auth(auth);
  std::size_t auth_len = 0;
  if (!encode_uv_request(host_pub, iv, pin_hash_enc, *options, lab_len, auth, &auth_len)) {
    return E_INVALID;
  }
  std::uint8_t request_mac[kMacLen];
  hexra::WipeOnExit<decltype(request_mac)> wipe_mac(request_mac);
  tolk_hmac_sha256(k_mac, kMacLen, auth, auth_len, request_mac);

  Request<kUvRequestMapCap> req;
  // Nine pairs: the eight items of the MACed array plus the MAC itself. Every value must equal the
  // one given to encode_uv_request, or the device computes a different MAC.
  tolk_cbor_enc_map(&req.enc, 9);
  tolk_cbor_enc_kv_bstr(&req.enc, ask::kHostPub, host_pub, PUB_LEN);
  tolk_cbor_enc_kv_bstr(&req.enc, ask::kIv, iv, IV_LEN);
  tolk_cbor_enc_kv_bstr(&req.enc, ask::kPinHashEnc, pin_hash_enc, PIN_HASH_LEN);
  tolk_cbor_enc_kv_uint(&req.enc, ask::kPermission, PERMISSION_ASK_SIGN_SESSION);
  tolk_cbor_enc_kv_tstr(&req.enc, ask::kLabel, options->ask_label, lab_len);
  tolk_cbor_enc_kv_uint(&req.enc, ask::kUvWindow, options->requested_uv_window_ms);
  tolk_cbor_enc_kv_uint(&req.enc, ask::kUpPolicy, options->requested_up_policy);
  tolk_cbor_enc_kv_uint(&req.enc, ask::kUpWindow, options->requested_up_window_ms);
  tolk_cbor_enc_kv_bstr(&req.enc, ask::kRequestMac, request_mac, kMacLen);
  if (!req.fits()) return E_INVALID;

  // Cleared only once the request is complete, so an E_INVALID above leaves the caller's response
  // untouched, while a failed exchange leaves no values from an earlier session.
  std::memset(response, 0, sizeof *response);
  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_UV_AUTHENTICATE, req, &dec, st);
  if (rc != SUCCESS) return rc;

  // The retries count comes with refusals too, and enters the response MAC
  // as stored here (0 when the device sent none).
  std::uint64_t retries = 0;
  if (tolk_cbor_get_uint(&dec, got::kRetries, &retries)) {
    response->retries_remaining = static_cast<std::uint32_t>(retries);
  }
  // A refusal by the device is still SUCCESS here. Only retries_remaining can then be set, and no
  // MAC has been checked.
  if (*st != TOLK_OK) return SUCCESS;
  return read_session_reply(dec, k_mac, response);
}

// Checks offline that the granted terms were authenticated with the token, then fills the session.
// `options` must carry the label used in the request, since the label is part of the MACed array
// and is taken from there, not from the response.
extern "C" vorn_status_t hexra_tolk_sign_session_init(SignSessionT *session, const uint8_t *token,
                                                      const SessionOptionsT *options,
                                                      const SessionResponseT *response) {
  if (session == nullptr || token == nullptr || options == nullptr || response == nullptr) {
    return E_INVALID;
  }
  const std::size_t lab_len = label_len(options->ask_label);
  // A sequence or verification window of 0 is refused because evidence made in a session must have
  // both nonzero.
  if (lab_len == 0 || response->initial_sequence == 0 || response->effective_uv_window_ms == 0 ||
      !valid_up_policy(response->effective_up_policy)) {
    return E_INVALID;
  }

  std::uint8_t arr[kEffectivePolicyCap];
  std::size_t arr_len = 0;
  if (!encode_effective_policy(response->session_id, response->initial_sequence, options->ask_label,
                               lab_len, response->effective_uv_window_ms,
                               response->effective_up_policy, response->effective_up_window_ms, arr,
                               &arr_len)) {
    return E_INVALID;
  }
  std::uint8_t expected[kMacLen];
  hexra::WipeOnExit<decltype(expected)> wipe_expected(expected);
  // The key is the plaintext token, so a token decrypted wrongly fails here too. The granted
  // values are used, not the requested ones, as the device may have changed them.
  tolk_hmac_sha256(token, UV_TOKEN_LEN, arr, arr_len, expected);
  if (!ct_equal(expected, response->effective_policy_auth, kMacLen)) return E_ERROR;

  // Build the record aside first: the caller may pass a label or token that
  // lives in the very record being replaced.
  SignSessionT fresh;
  hexra::WipeOnExit<SignSessionT> wipe_fresh(fresh);
  // Zeroing first also clears the label bytes beyond lab_len, which the copy below does not write.
  std::memset(&fresh, 0, sizeof fresh);
  std::memcpy(fresh.token, token, UV_TOKEN_LEN);
  std::memcpy(fresh.session_id, response->session_id, SESSION_ID_LEN);
  std::memcpy(fresh.ask_label, options->ask_label, lab_len);
  // The first signature uses the sequence number the device gave, not 0 or 1.
  fresh.next_sequence = response->initial_sequence;
  fresh.uv_window_ms = response->effective_uv_window_ms;
  fresh.up_policy = response->effective_up_policy;
  fresh.up_window_ms = response->effective_up_window_ms;
  // The only write to the caller's record, so any failure above leaves an existing session as it
  // was.
  std::memcpy(session, &fresh, sizeof fresh);
  return SUCCESS;
}
