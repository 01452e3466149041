// Application keys: management, the label list, key information,
// attestations, counters and the device identity key's public key.
//
// Pointer arguments these commands need (labels, outputs, the status byte)
// are checked: a null one is refused with E_INVALID before anything is sent.
#include <cstring>

#include "cbor_walk.h"
#include "hexra/tolk.h"
#include "link/wipe.h"
#include "wire_keys.h"
#include "xfer.h"

namespace {

using namespace hexra::tolk;
namespace rq = wire::req;  // request keys
namespace rp = wire::rep;  // reply keys

constexpr std::size_t kManageCap = 400;
constexpr std::size_t kGetInfoCap = 64;
constexpr std::size_t kAskAttestCap = 128;
constexpr std::size_t kDikAttestCap = 96;
constexpr std::size_t kCounterCap = 64;
constexpr std::uint32_t kNonceMax = 64;

// An empty nonce is refused as well as one over 64 bytes; both attestation calls share this check.
bool nonce_len_ok(std::uint32_t n) { return n >= 1 && n <= kNonceMax; }

}  // namespace

extern "C" {

vorn_status_t hexra_tolk_ask_manage(const uint8_t *uv_token, const char *label, uint8_t action,
                                    uint8_t key_type, tolk_status_t *st) {
  return hexra_tolk_ask_manage_ex(uv_token, label, action, key_type, nullptr, 0, st);
}

// Proves possession of the user verification token with a MAC bound to this subcommand; the token
// itself is not put in the request. User info is optional but all or nothing: either length 0 or
// exactly ASK_USER_INFO_LEN.
vorn_status_t hexra_tolk_ask_manage_ex(const uint8_t *uv_token, const char *label, uint8_t action,
                                       uint8_t key_type, const uint8_t *user_info,
                                       uint32_t user_info_len, tolk_status_t *st) {
  if (uv_token == nullptr || label == nullptr || st == nullptr) return E_INVALID;
  if (user_info == nullptr && user_info_len != 0) return E_INVALID;
  // A non-null pointer with length 0 passes and means no user info, the same as a null pointer.
  if (user_info != nullptr && user_info_len != 0 && user_info_len != ASK_USER_INFO_LEN) {
    return E_INVALID;
  }
  const bool with_info = user_info != nullptr && user_info_len == ASK_USER_INFO_LEN;

  std::uint8_t mac[32];
  // Set up before the MAC is computed, so the MAC is wiped from the stack on every way out.
  hexra::WipeOnExit<decltype(mac)> wipe_mac(mac);
  token_mac(uv_token, TOLK_SUB_ASK_MANAGE, mac);

  Request<kManageCap> req;
  // The map header announces the number of pairs, so it must match the entries written below:
  // four, or five with user info. Adding a field means changing both numbers.
  tolk_cbor_enc_map(&req.enc, with_info ? 5 : 4);
  tolk_cbor_enc_kv_bstr(&req.enc, rq::ask_manage::kTokenMac, mac, sizeof mac);
  tolk_cbor_enc_kv_tstr(&req.enc, rq::ask_manage::kLabel, label, std::strlen(label));
  tolk_cbor_enc_kv_uint(&req.enc, rq::ask_manage::kAction, action);
  tolk_cbor_enc_kv_uint(&req.enc, rq::ask_manage::kKeyType, key_type);
  if (with_info) {
    tolk_cbor_enc_kv_bstr(&req.enc, rq::ask_manage::kUserInfo, user_info, ASK_USER_INFO_LEN);
  }

  tolk_cbor_dec_t dec;
  return send(TOLK_SUB_ASK_MANAGE, req, &dec, st);
}

// Fills at most max_count labels and reports how many were stored. Further labels are dropped
// without an error, so a count equal to max_count may mean the list is longer. A null array is
// accepted with max_count 0.
vorn_status_t hexra_tolk_ask_list(char (*labels)[ASK_LABEL_MAX + 1], uint32_t max_count,
                                  uint32_t *count, tolk_status_t *st) {
  if (count == nullptr || st == nullptr || (labels == nullptr && max_count != 0)) {
    return E_INVALID;
  }
  *count = 0;
  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_ASK_LIST, &dec, st);
  if (rc != SUCCESS) return rc;
  // A refusal by the device is not a transport error: the call returns SUCCESS with the reason in
  // *st and a count of 0. Callers of these commands have to check both values.
  if (*st != TOLK_OK) return SUCCESS;

  tolk_cbor_item_t arr;
  if (!tolk_cbor_map_find(&dec, rp::ask_list::kLabels, &arr) || arr.kind != TOLK_CBOR_ARRAY) {
    return E_ERROR;
  }

  // The lookup has validated the whole array; each element is read again to
  // see how its length was encoded.
  cbor::Cursor c = cbor::elements(dec, arr);
  for (std::uint64_t i = 0; i < arr.value && *count < max_count; ++i) {
    tolk_cbor_item_t el;
    std::uint8_t ai = 0;
    if (!cbor::read_item(c, &el, &ai, 1)) return E_ERROR;
    // In CBOR, ai below 24 is the length itself and 24 means one length byte follows; larger
    // values are wider or indefinite lengths and are refused. A 10-character label starts with 6A,
    // a 40-character one with 78 28. The length check keeps room for the NUL in a slot of
    // ASK_LABEL_MAX + 1 bytes.
    if (el.kind != TOLK_CBOR_TSTR || ai > 24 || el.len > ASK_LABEL_MAX) return E_ERROR;
    char *slot = labels[*count];
    // An empty label skips the copy, so memcpy is not handed a pointer that may not be valid, and
    // is stored as an empty string.
    if (el.len > 0) std::memcpy(slot, el.ptr, el.len);
    slot[el.len] = '\0';
    // Advanced only after a label is complete, so if a later element is malformed *count still
    // tells how many slots were filled.
    ++*count;
  }
  return SUCCESS;
}

vorn_status_t hexra_tolk_ask_get_info(const char *label, AskInfoT *info, tolk_status_t *st) {
  if (label == nullptr || info == nullptr || st == nullptr) return E_INVALID;
  Request<kGetInfoCap> req;
  tolk_cbor_enc_map(&req.enc, 1);
  tolk_cbor_enc_kv_tstr(&req.enc, rq::ask_get_info::kLabel, label, std::strlen(label));

  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_ASK_GET_INFO, req, &dec, st);
  if (rc != SUCCESS || *st != TOLK_OK) return rc;

  // Cleared only once the device has accepted the request, so a failed call leaves the caller's
  // structure untouched. Fields missing from the reply then stay zero and are not treated as
  // errors.
  std::memset(info, 0, sizeof *info);
  namespace got = rp::ask_get_info;
  (void)tolk_cbor_get_tstr(&dec, got::kLabel, info->label, sizeof info->label);
  std::uint64_t v = 0;
  if (tolk_cbor_get_uint(&dec, got::kStatus, &v)) info->status = static_cast<std::uint8_t>(v);
  if (tolk_cbor_get_uint(&dec, got::kKeyType, &v)) info->key_type = static_cast<std::uint8_t>(v);
  if (tolk_cbor_get_uint(&dec, got::kSignCounter, &v)) {
    info->sign_counter = static_cast<std::uint32_t>(v);
  }
  if (tolk_cbor_get_uint(&dec, got::kGenCounter, &v)) {
    info->gen_counter = static_cast<std::uint32_t>(v);
  }
  return SUCCESS;
}

// The signature comes back as separate r and s values, which read_sig puts into sig. The caller's
// nonce goes into the request, and sig is not written when the device refuses.
vorn_status_t hexra_tolk_ask_attestation(const char *label, const uint8_t *nonce,
                                         uint32_t nonce_len, uint8_t *sig, tolk_status_t *st) {
  if (label == nullptr || nonce == nullptr || sig == nullptr || st == nullptr) return E_INVALID;
  if (!nonce_len_ok(nonce_len)) return E_INVALID;
  Request<kAskAttestCap> req;
  tolk_cbor_enc_map(&req.enc, 2);
  tolk_cbor_enc_kv_tstr(&req.enc, rq::ask_attestation::kLabel, label, std::strlen(label));
  tolk_cbor_enc_kv_bstr(&req.enc, rq::ask_attestation::kNonce, nonce, nonce_len);

  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_ASK_ATTESTATION, req, &dec, st);
  if (rc != SUCCESS || *st != TOLK_OK) return rc;
  return read_sig(&dec, rp::ask_attestation::kR, rp::ask_attestation::kS, sig);
}

vorn_status_t hexra_tolk_dik_attestation(const uint8_t *nonce, uint32_t nonce_len, uint8_t *sig,
                                         uint32_t *counter, tolk_status_t *st) {
  if (nonce == nullptr || sig == nullptr || st == nullptr) return E_INVALID;
  if (!nonce_len_ok(nonce_len)) return E_INVALID;
  Request<kDikAttestCap> req;
  tolk_cbor_enc_map(&req.enc, 1);
  tolk_cbor_enc_kv_bstr(&req.enc, rq::dik_attestation::kNonce, nonce, nonce_len);

  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_DIK_ATTESTATION, req, &dec, st);
  if (rc != SUCCESS || *st != TOLK_OK) return rc;
  std::uint64_t v = 0;
  // The counter is optional both ways: the caller may pass null, and if the reply has none
  // *counter keeps its old value, so callers should initialise it. It is stored before the
  // signature is read and may be set even when read_sig fails.
  if (counter != nullptr && tolk_cbor_get_uint(&dec, rp::dik_attestation::kCounter, &v)) {
    *counter = static_cast<std::uint32_t>(v);
  }
  return read_sig(&dec, rp::dik_attestation::kR, rp::dik_attestation::kS, sig);
}

vorn_status_t hexra_tolk_get_counter(uint8_t selector, const char *label, uint32_t *value,
                                     tolk_status_t *st) {
  if (value == nullptr || st == nullptr) return E_INVALID;
  // Only the CTR_ASK counter belongs to a label; for other selectors the label is ignored and may
  // be null.
  if (selector == CTR_ASK && label == nullptr) return E_INVALID;
  Request<kCounterCap> req;
  if (selector == CTR_ASK) {
    tolk_cbor_enc_map(&req.enc, 2);
    tolk_cbor_enc_kv_uint(&req.enc, rq::get_counter::kSelector, CTR_ASK);
    tolk_cbor_enc_kv_tstr(&req.enc, rq::get_counter::kLabel, label, std::strlen(label));
  } else {
    tolk_cbor_enc_map(&req.enc, 1);
    tolk_cbor_enc_kv_uint(&req.enc, rq::get_counter::kSelector, selector);
  }

  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_GET_COUNTER, req, &dec, st);
  if (rc != SUCCESS || *st != TOLK_OK) return rc;
  std::uint64_t v = 0;
  // Here the number is the whole answer, so a reply without it is an error, unlike the optional
  // fields of hexra_tolk_ask_get_info.
  if (!tolk_cbor_get_uint(&dec, rp::get_counter::kValue, &v)) return E_ERROR;
  *value = static_cast<std::uint32_t>(v);
  return SUCCESS;
}

vorn_status_t hexra_tolk_dik_pubkey_read(uint8_t *pub, tolk_status_t *st) {
  if (pub == nullptr || st == nullptr) return E_INVALID;
  tolk_cbor_dec_t dec;
  const vorn_status_t rc = send(TOLK_SUB_DIK_PUBKEY_READ, &dec, st);
  if (rc != SUCCESS || *st != TOLK_OK) return rc;
  const std::uint8_t *p = nullptr;
  // Only a byte string of exactly PUB_LEN bytes is accepted, so the copy below cannot read past it
  // and pub, which must hold PUB_LEN bytes, is written whole or not at all.
  if (!tolk_cbor_get_bstr_exact(&dec, rp::dik_pubkey_read::kPublicKey, &p, PUB_LEN)) return E_ERROR;
  std::memcpy(pub, p, PUB_LEN);
  return SUCCESS;
}

}  // extern "C"
