// Encoders of the arrays a signing session is authenticated over.
#include "session_encode.h"

namespace hexra::tolk {

namespace {

// The encoder calls are not checked one by one; its ok flag is tested once at the end. On false
// *out_len is not written, and the buffer content must not be MACed.
bool finish(const tolk_cbor_enc_t &enc, std::size_t *out_len) {
  if (enc.ok != 1) return false;
  *out_len = enc.len;
  return true;
}

}  // namespace

// The order of the items is fixed by position, as an array has no keys: swapping the two windows
// would still encode but give another MAC. The label is taken by length, so its terminating zero
// is not included.
bool encode_uv_request(const std::uint8_t *host_pub, const std::uint8_t *iv,
                       const std::uint8_t *pin_hash_enc, const SessionOptionsT &options,
                       std::size_t label_len, std::uint8_t (&buf)[kUvRequestAuthCap],
                       std::size_t *out_len) {
  tolk_cbor_enc_t enc;
  tolk_cbor_enc_init(&enc, buf, sizeof buf);
  tolk_cbor_enc_arr(&enc, 8);
  tolk_cbor_enc_bstr(&enc, host_pub, PUB_LEN);
  tolk_cbor_enc_bstr(&enc, iv, IV_LEN);
  tolk_cbor_enc_bstr(&enc, pin_hash_enc, PIN_HASH_LEN);
  tolk_cbor_enc_uint(&enc, PERMISSION_ASK_SIGN_SESSION);
  tolk_cbor_enc_tstr(&enc, options.ask_label, label_len);
  tolk_cbor_enc_uint(&enc, options.requested_uv_window_ms);
  tolk_cbor_enc_uint(&enc, options.requested_up_policy);
  tolk_cbor_enc_uint(&enc, options.requested_up_window_ms);
  return finish(enc, out_len);
}

// Lengths come from the fields of the record itself, so resizing one of them changes the MACed
// bytes. The response MAC is not among the items, since it is computed over them.
bool encode_uv_response(const SessionResponseT &response, std::uint8_t (&buf)[kUvResponseCap],
                        std::size_t *out_len) {
  tolk_cbor_enc_t enc;
  tolk_cbor_enc_init(&enc, buf, sizeof buf);
  tolk_cbor_enc_arr(&enc, 9);
  tolk_cbor_enc_bstr(&enc, response.token_iv, sizeof response.token_iv);
  tolk_cbor_enc_bstr(&enc, response.token_enc, sizeof response.token_enc);
  tolk_cbor_enc_uint(&enc, response.retries_remaining);
  tolk_cbor_enc_bstr(&enc, response.session_id, sizeof response.session_id);
  tolk_cbor_enc_uint(&enc, response.initial_sequence);
  tolk_cbor_enc_uint(&enc, response.effective_uv_window_ms);
  tolk_cbor_enc_uint(&enc, response.effective_up_policy);
  tolk_cbor_enc_uint(&enc, response.effective_up_window_ms);
  tolk_cbor_enc_bstr(&enc, response.effective_policy_auth, sizeof response.effective_policy_auth);
  return finish(enc, out_len);
}

// Fits 96 bytes while the label is short enough: 1 for the array head, 17 for the id, at most 5
// for each of the three 32-bit numbers and 2 for the policy make 35, leaving 61 for the label with
// its head. A longer result is reported as false.
bool encode_effective_policy(const std::uint8_t *session_id, std::uint32_t initial_sequence,
                             const char *label, std::size_t label_len, std::uint32_t uv_window,
                             std::uint8_t up_policy, std::uint32_t up_window,
                             std::uint8_t (&buf)[kEffectivePolicyCap], std::size_t *out_len) {
  tolk_cbor_enc_t enc;
  tolk_cbor_enc_init(&enc, buf, sizeof buf);
  tolk_cbor_enc_arr(&enc, 6);
  tolk_cbor_enc_bstr(&enc, session_id, SESSION_ID_LEN);
  tolk_cbor_enc_uint(&enc, initial_sequence);
  tolk_cbor_enc_tstr(&enc, label, label_len);
  tolk_cbor_enc_uint(&enc, uv_window);
  tolk_cbor_enc_uint(&enc, up_policy);
  tolk_cbor_enc_uint(&enc, up_window);
  return finish(enc, out_len);
}

}  // namespace hexra::tolk
