// Application-key certificate: a CBOR map body followed by the 64-byte device
// signature (r then s). The parser extracts the fields and locates body and
// signature; verifying the signature is the caller's business.
#include <cstdint>
#include <cstring>

#include "hexra/tolk.h"
#include "wire_keys.h"

namespace {

constexpr uint32_t kSigBytes = 2 * SIG_LEN;

namespace key = hexra::tolk::wire::body::key_cert;

}  // namespace

extern "C" vorn_status_t hexra_tolk_ask_cert_parse(const uint8_t *data, uint32_t len,
                                                   AskCertT *cert) {
  if (data == nullptr || cert == nullptr || len <= kSigBytes) return E_INVALID;
  std::memset(cert, 0, sizeof *cert);
  const uint32_t body_len = len - kSigBytes;

  tolk_cbor_dec_t dec;
  if (!tolk_cbor_dec_init(&dec, data, body_len)) return E_ERROR;

  if (!tolk_cbor_get_tstr(&dec, key::kLabel, cert->label, sizeof cert->label)) return E_ERROR;
  std::uint64_t v = 0;
  if (!tolk_cbor_get_uint(&dec, key::kKeyType, &v)) return E_ERROR;
  cert->key2_value = static_cast<std::uint8_t>(v);
  const std::uint8_t *pub = nullptr;
  if (!tolk_cbor_get_bstr_exact(&dec, key::kPublicKey, &pub, PUB_LEN)) return E_ERROR;
  std::memcpy(cert->ask_pub, pub, PUB_LEN);
  if (!tolk_cbor_get_uint(&dec, key::kGeneration, &v)) return E_ERROR;
  cert->key5_value = static_cast<std::uint32_t>(v);

  tolk_cbor_item_t user_info;
  if (tolk_cbor_map_find(&dec, key::kUserInfo, &user_info)) {
    if (user_info.kind != TOLK_CBOR_BSTR || user_info.len != ASK_USER_INFO_LEN) return E_ERROR;
    std::memcpy(cert->user_info, user_info.ptr, ASK_USER_INFO_LEN);
    cert->has_user_info = 1;
  }

  cert->body = data;
  cert->body_len = body_len;
  cert->sig = data + body_len;
  return SUCCESS;
}
