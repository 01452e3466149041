// PIN set-up and change, user verification (plain and encrypted) and the
// device's key-agreement public key.
//
// Every pointer an operation needs is checked: a null one is refused with
// E_INVALID before anything is sent. Only retries_out is optional.
#include <cstring>

#include "hexra/tolk.h"
#include "link/wipe.h"
#include "wire_keys.h"
#include "xfer.h"

namespace {

namespace tolk = hexra::tolk;
namespace setup = tolk::wire::req::auth_setup;
namespace update = tolk::wire::req::auth_update;
namespace verify = tolk::wire::req::uv_authenticate;
namespace verified = tolk::wire::rep::uv_authenticate;

// The capacities leave room over the encoded maps. With one-byte keys, the encrypted set-up takes
// 1 + 68 (65-byte key) + 18 (16-byte IV) + 35 (32-byte PIN hash) = 122 bytes, under 160; the
// encrypted update adds a 35-byte MAC for 157, under 192. Recount when adding a field.
constexpr std::size_t kSetupCap = 64;
constexpr std::size_t kSetupEncCap = 160;
constexpr std::size_t kUpdateCap = 96;
constexpr std::size_t kUpdateEncCap = 192;
constexpr std::size_t kVerifyCap = 64;
constexpr std::size_t kVerifyEncCap = 160;
constexpr std::size_t kEncPinLen = PIN_HASH_LEN;  // AES-256-CBC of 32 bytes, no padding

using tolk::Request;

// Sends a request whose outcome is the status byte alone.
template <std::size_t N>
vorn_status_t send_status_only(std::uint8_t sub, const Request<N> &req, tolk_status_t *st) {
  // The decoder is needed only to satisfy send(); no field of the reply is looked at. The return
  // value tells whether the exchange worked, and *st what the device answered, so callers must
  // test both.
  tolk_cbor_dec_t dec{};
  return tolk::send(sub, req, &dec, st);
}

// Reply key 2 of UV_AUTHENTICATE, read whatever the status byte says.
void read_retries(const tolk_cbor_dec_t &dec, std::uint32_t *retries_out) {
  std::uint64_t v = 0;
  // When the reply has no count, *retries_out keeps its old value, so a caller who must tell the
  // two apart should preset it.
  if (retries_out != nullptr && tolk_cbor_get_uint(&dec, verified::kRetries, &v)) {
    *retries_out = static_cast<std::uint32_t>(v & 0xFFFFFFFFu);
  }
}

}  // namespace

extern "C" {

// Sends the PIN hash as it is; hexra_tolk_auth_setup_enc is the encrypted counterpart. Both use
// the same subcommand, and the keys present in the map tell the two forms apart.
vorn_status_t hexra_tolk_auth_setup(const uint8_t *pin_hash, tolk_status_t *st) {
  if (pin_hash == nullptr || st == nullptr) return E_INVALID;
  Request<kSetupCap> req;
  tolk_cbor_enc_map(&req.enc, 1);
  tolk_cbor_enc_kv_bstr(&req.enc, setup::kPinHash, pin_hash, PIN_HASH_LEN);
  return send_status_only(TOLK_SUB_AUTH_SETUP, req, st);
}

// The caller has already done the encryption: this function only packs the host's public key, the
// IV and the ciphertext. Each pointer must cover its full fixed length, since no lengths are
// passed in.
vorn_status_t hexra_tolk_auth_setup_enc(const uint8_t *host_pub, const uint8_t *iv,
                                        const uint8_t *new_pin_enc, tolk_status_t *st) {
  if (host_pub == nullptr || iv == nullptr || new_pin_enc == nullptr || st == nullptr) {
    return E_INVALID;
  }
  Request<kSetupEncCap> req;
  // The count must match the pairs written after it, or the map is malformed CBOR.
  tolk_cbor_enc_map(&req.enc, 3);
  tolk_cbor_enc_kv_bstr(&req.enc, setup::kHostPub, host_pub, PUB_LEN);
  tolk_cbor_enc_kv_bstr(&req.enc, setup::kIv, iv, IV_LEN);
  tolk_cbor_enc_kv_bstr(&req.enc, setup::kPinHashEnc, new_pin_enc, kEncPinLen);
  return send_status_only(TOLK_SUB_AUTH_SETUP, req, st);
}

// Changing the PIN needs a token from an earlier user verification. The request carries a MAC made
// with that token, not the token itself.
vorn_status_t hexra_tolk_auth_update(const uint8_t *uv_token, const uint8_t *new_pin_hash,
                                     tolk_status_t *st) {
  if (uv_token == nullptr || new_pin_hash == nullptr || st == nullptr) return E_INVALID;
  std::uint8_t mac[32];
  hexra::WipeOnExit<decltype(mac)> wipe_mac(mac);
  // The subcommand goes into the MAC computation, so it must be the same one the request is sent
  // under below.
  tolk::token_mac(uv_token, TOLK_SUB_AUTH_UPDATE, mac);
  Request<kUpdateCap> req;
  tolk_cbor_enc_map(&req.enc, 2);
  tolk_cbor_enc_kv_bstr(&req.enc, update::kTokenMac, mac, sizeof mac);
  tolk_cbor_enc_kv_bstr(&req.enc, update::kPinHash, new_pin_hash, PIN_HASH_LEN);
  return send_status_only(TOLK_SUB_AUTH_UPDATE, req, st);
}

// Same proof of verification as the plain update, with the new PIN hash encrypted. The token
// passed here is the plaintext one, so a caller who obtained it through
// hexra_tolk_uv_authenticate_enc has to decrypt it first.
vorn_status_t hexra_tolk_auth_update_enc(const uint8_t *uv_token, const uint8_t *host_pub,
                                         const uint8_t *iv, const uint8_t *new_pin_enc,
                                         tolk_status_t *st) {
  if (uv_token == nullptr || host_pub == nullptr || iv == nullptr || new_pin_enc == nullptr ||
      st == nullptr) {
    return E_INVALID;
  }
  std::uint8_t mac[32];
  hexra::WipeOnExit<decltype(mac)> wipe_mac(mac);
  tolk::token_mac(uv_token, TOLK_SUB_AUTH_UPDATE, mac);
  Request<kUpdateEncCap> req;
  tolk_cbor_enc_map(&req.enc, 4);
  tolk_cbor_enc_kv_bstr(&req.enc, update::kTokenMac, mac, sizeof mac);
  tolk_cbor_enc_kv_bstr(&req.enc, update::kHostPub, host_pub, PUB_LEN);
  tolk_cbor_enc_kv_bstr(&req.enc, update::kIv, iv, IV_LEN);
  tolk_cbor_enc_kv_bstr(&req.enc, update::kPinHashEnc, new_pin_enc, kEncPinLen);
  return send_status_only(TOLK_SUB_AUTH_UPDATE, req, st);
}

// SUCCESS alone does not mean the PIN was accepted: token_out is written only when *st is also
// TOLK_OK. On a refusal it keeps its old content.
vorn_status_t hexra_tolk_uv_authenticate(const uint8_t *pin_hash, uint8_t *token_out,
                                         uint32_t *retries_out, tolk_status_t *st) {
  if (pin_hash == nullptr || token_out == nullptr || st == nullptr) return E_INVALID;
  Request<kVerifyCap> req;
  tolk_cbor_enc_map(&req.enc, 1);
  tolk_cbor_enc_kv_bstr(&req.enc, verify::kPinHash, pin_hash, PIN_HASH_LEN);
  tolk_cbor_dec_t dec{};
  const vorn_status_t rc = tolk::send(TOLK_SUB_UV_AUTHENTICATE, req, &dec, st);
  if (rc != SUCCESS) return rc;
  read_retries(dec, retries_out);  // a refused PIN still reports the retries left
  if (*st != TOLK_OK) return SUCCESS;

  const std::uint8_t *token = nullptr;
  // An OK status without a token of exactly UV_TOKEN_LEN bytes is a malformed reply, reported as
  // E_ERROR although *st says TOLK_OK.
  if (!tolk_cbor_get_bstr_exact(&dec, verified::kToken, &token, UV_TOKEN_LEN)) return E_ERROR;
  std::memcpy(token_out, token, UV_TOKEN_LEN);
  return SUCCESS;
}

// Sends the PIN hash encrypted and hands the token back still encrypted, with the IV the device
// chose for it. Decrypting is left to the caller, who holds the key. Both outputs count only when
// the result is SUCCESS and *st is TOLK_OK.
vorn_status_t hexra_tolk_uv_authenticate_enc(const uint8_t *host_pub, const uint8_t *iv,
                                             const uint8_t *pin_hash_enc, uint8_t *token_iv_out,
                                             uint8_t *token_enc_out, uint32_t *retries_out,
                                             tolk_status_t *st) {
  if (host_pub == nullptr || iv == nullptr || pin_hash_enc == nullptr || token_iv_out == nullptr ||
      token_enc_out == nullptr || st == nullptr) {
    return E_INVALID;
  }
  Request<kVerifyEncCap> req;
  tolk_cbor_enc_map(&req.enc, 3);
  tolk_cbor_enc_kv_bstr(&req.enc, verify::kHostPub, host_pub, PUB_LEN);
  tolk_cbor_enc_kv_bstr(&req.enc, verify::kIv, iv, IV_LEN);
  tolk_cbor_enc_kv_bstr(&req.enc, verify::kPinHashEnc, pin_hash_enc, kEncPinLen);
  tolk_cbor_dec_t dec{};
  const vorn_status_t rc = tolk::send(TOLK_SUB_UV_AUTHENTICATE, req, &dec, st);
  if (rc != SUCCESS) return rc;
  read_retries(dec, retries_out);
  if (*st != TOLK_OK) return SUCCESS;

  const std::uint8_t *token_iv = nullptr;
  const std::uint8_t *token_enc = nullptr;
  if (!tolk_cbor_get_bstr_exact(&dec, verified::kTokenIv, &token_iv, IV_LEN)) return E_ERROR;
  std::memcpy(token_iv_out, token_iv, IV_LEN);
  // The encrypted token has the same length as the plain one, so there is no padding to strip
  // after decryption.
  if (!tolk_cbor_get_bstr_exact(&dec, verified::kTokenEnc, &token_enc, UV_TOKEN_LEN)) {
    return E_ERROR;
  }
  std::memcpy(token_enc_out, token_enc, UV_TOKEN_LEN);
  return SUCCESS;
}

// Fetches the public key a host needs before it can use the encrypted calls above. pub_out must
// hold PUB_LEN bytes and is written only after the length in the reply has matched.
vorn_status_t hexra_tolk_get_key_agreement(uint8_t *pub_out, tolk_status_t *st) {
  if (pub_out == nullptr || st == nullptr) return E_INVALID;
  tolk_cbor_dec_t dec{};
  const vorn_status_t rc = tolk::send(TOLK_SUB_GET_KEY_AGREEMENT, &dec, st);
  if (rc != SUCCESS) return rc;
  if (*st != TOLK_OK) return SUCCESS;
  const std::uint8_t *pub = nullptr;
  if (!tolk_cbor_get_bstr_exact(&dec, tolk::wire::rep::get_key_agreement::kPublicKey, &pub,
                                PUB_LEN)) {
    return E_ERROR;
  }
  std::memcpy(pub_out, pub, PUB_LEN);
  return SUCCESS;
}

}  // extern "C"
