// Certificate slots: chunked write and read, chain status and chain lock.
#include <cstring>

#include "cbor_walk.h"
#include "hexra/tolk.h"
#include "link/wipe.h"
#include "wire_keys.h"
#include "xfer.h"

namespace {

namespace tolk = hexra::tolk;
namespace wire = tolk::wire;

constexpr std::size_t kInjectCap = 464;
constexpr std::size_t kReadCap = 96;
constexpr std::size_t kLockCap = 96;
constexpr std::size_t kChainSlots = 4;
constexpr std::uint64_t kChainLenMax = 1022;

bool is_chain_slot(std::uint8_t id) { return id >= CERT_CHAIN_FIRST && id <= CERT_CHAIN_LAST; }

std::uint8_t inject_sub(std::uint8_t id) {
  if (is_chain_slot(id)) return TOLK_SUB_CERT_INJECT_CHAIN;
  if (id == CERT_ORG) return TOLK_SUB_CERT_INJECT_ORG;
  return TOLK_SUB_CERT_INJECT_FACTORY;  // slots 1, 3 and any other id; no slot number sent
}

// The four chain lengths: an array of exactly four unsigned integers, each
// with its value in the head (0-23), in one byte (0x18) or in two bytes
// (0x19), and at most 1022.
bool read_chain_lengths(const tolk_cbor_dec_t &dec, std::uint16_t out[kChainSlots]) {
  tolk_cbor_item_t arr{};
  if (!tolk_cbor_map_find(&dec, wire::rep::cert_chain_status::kLengths, &arr)) return false;
  if (arr.kind != TOLK_CBOR_ARRAY || arr.value != kChainSlots) return false;
  tolk::cbor::Cursor c = tolk::cbor::elements(dec, arr);
  for (std::size_t i = 0; i < kChainSlots; ++i) {
    tolk_cbor_item_t el{};
    std::uint8_t ai = 0;
    if (!tolk::cbor::read_item(c, &el, &ai, 1)) return false;
    if (el.kind != TOLK_CBOR_UINT || ai > 25 || el.value > kChainLenMax) return false;
    out[i] = static_cast<std::uint16_t>(el.value);
  }
  return true;
}

}  // namespace

extern "C" {

// Null der (with der_len > 0) or st is refused with E_INVALID before anything
// is sent; a null uv_token means an unauthorised write.
vorn_status_t hexra_tolk_cert_inject(uint8_t cert_id, const uint8_t *der, uint32_t der_len,
                                     const uint8_t *uv_token, tolk_status_t *st) {
  if (der_len == 0 || der == nullptr || st == nullptr) return E_INVALID;
  const std::uint8_t sub = inject_sub(cert_id);
  const bool chain = is_chain_slot(cert_id);
  const bool authorised = uv_token != nullptr && (chain || cert_id == CERT_ORG);

  std::uint8_t mac[32] = {};
  hexra::WipeOnExit<decltype(mac)> wipe_mac(mac);
  if (authorised) tolk::token_mac(uv_token, sub, mac);

  for (std::uint64_t offset = 0; offset < der_len; offset += TOLK_CERT_CHUNK_MAX) {
    const std::uint64_t left = der_len - offset;
    const auto chunk =
        static_cast<std::size_t>(left < TOLK_CERT_CHUNK_MAX ? left : TOLK_CERT_CHUNK_MAX);
    const bool last = offset + chunk == der_len;
    const bool with_mac = authorised && last;

    tolk::Request<kInjectCap> req;
    tolk_cbor_enc_map(&req.enc, 3u + (with_mac ? 1u : 0u) + (chain ? 1u : 0u));
    namespace key = wire::req::cert_inject;
    tolk_cbor_enc_kv_uint(&req.enc, key::kOffset, offset);
    tolk_cbor_enc_kv_uint(&req.enc, key::kTotal, der_len);
    tolk_cbor_enc_kv_bstr(&req.enc, key::kChunk, der + offset, chunk);
    if (with_mac) tolk_cbor_enc_kv_bstr(&req.enc, key::kTokenMac, mac, sizeof mac);
    if (chain) tolk_cbor_enc_kv_uint(&req.enc, key::kSlot, cert_id);
    if (!req.fits()) return E_ERROR;

    tolk_cbor_dec_t dec{};
    const vorn_status_t rc = tolk::send(sub, req, &dec, st);
    if (rc != SUCCESS) return rc;
    if (*st != TOLK_OK) return SUCCESS;  // the device stopped the write; no later chunk
  }
  return SUCCESS;
}

// Null out, out_len or st is refused with E_INVALID before anything is sent.
// A device that answers an empty chunk before the announced total would never
// finish the read: that reply fails the read with E_ERROR at once.
vorn_status_t hexra_tolk_cert_read(uint8_t cert_id, const char *ask_label, uint8_t *out,
                                   uint32_t cap, uint32_t *out_len, tolk_status_t *st) {
  if (out == nullptr || out_len == nullptr || st == nullptr) return E_INVALID;
  *out_len = 0;
  const bool ask = cert_id == CERT_ASK;
  if (ask && ask_label == nullptr) return E_INVALID;
  // One byte more than the request buffer holds is enough to see that a label
  // is too long; the scan never goes further.
  const std::size_t label_len = ask ? strnlen(ask_label, kReadCap + 1) : 0;

  std::uint32_t received = 0;
  std::uint64_t total = 0;
  do {
    tolk::Request<kReadCap> req;
    tolk_cbor_enc_map(&req.enc, ask ? 3 : 2);
    namespace key = wire::req::cert_read;
    tolk_cbor_enc_kv_uint(&req.enc, key::kSlot, cert_id);
    if (ask) tolk_cbor_enc_kv_tstr(&req.enc, key::kLabel, ask_label, label_len);
    tolk_cbor_enc_kv_uint(&req.enc, key::kOffset, received);
    if (!req.fits()) return E_ERROR;

    tolk_cbor_dec_t dec{};
    const vorn_status_t rc = tolk::send(TOLK_SUB_CERT_READ, req, &dec, st);
    if (rc != SUCCESS) return rc;
    if (*st != TOLK_OK) return SUCCESS;

    const std::uint8_t *chunk = nullptr;
    std::size_t chunk_len = 0;
    if (!tolk_cbor_get_uint(&dec, wire::rep::cert_read::kTotal, &total)) return E_ERROR;
    if (!tolk_cbor_get_bstr_max(&dec, wire::rep::cert_read::kChunk, &chunk, &chunk_len,
                                TOLK_CERT_CHUNK_MAX)) {
      return E_ERROR;
    }
    // A total that does not fit 32 bits is larger than any capacity.
    if (received + chunk_len > cap || total > cap) return E_INVALID;
    if (chunk_len > 0) std::memcpy(out + received, chunk, chunk_len);
    received += static_cast<std::uint32_t>(chunk_len);
    if (chunk_len == 0 && received < total) return E_ERROR;  // no progress
  } while (received < total);

  *out_len = received;
  return SUCCESS;
}

// Null status or st is refused with E_INVALID before anything is sent. On any
// failure the record is left all zero.
vorn_status_t hexra_tolk_cert_chain_status(ChainStatusT *status, tolk_status_t *st) {
  if (status == nullptr || st == nullptr) return E_INVALID;
  std::memset(status, 0, sizeof *status);
  tolk_cbor_dec_t dec{};
  const vorn_status_t rc = tolk::send(TOLK_SUB_CERT_CHAIN_STATUS, &dec, st);
  if (rc != SUCCESS) return rc;
  if (*st != TOLK_OK) return SUCCESS;

  ChainStatusT got{};
  std::uint64_t v = 0;
  const std::uint8_t *hash = nullptr;
  namespace key = wire::rep::cert_chain_status;
  if (!tolk_cbor_get_uint(&dec, key::kSlotMask, &v)) return E_ERROR;
  got.slot_mask = static_cast<std::uint8_t>(v & 0xFFu);
  if (!tolk_cbor_get_uint(&dec, key::kLockState, &v)) return E_ERROR;
  got.lock_state = static_cast<std::uint8_t>(v & 0xFFu);
  if (!read_chain_lengths(dec, got.cert_len)) return E_ERROR;
  if (!tolk_cbor_get_bstr_exact(&dec, key::kChainHash, &hash, CHAIN_HASH_LEN)) return E_ERROR;
  std::memcpy(got.chain_hash, hash, CHAIN_HASH_LEN);
  if (!tolk_cbor_get_uint(&dec, key::kOrgCertPresent, &v)) return E_ERROR;
  got.org_cert_present = static_cast<std::uint8_t>(v & 0xFFu);

  std::memcpy(status, &got, sizeof got);
  return SUCCESS;
}

// A null st is refused with E_INVALID before anything is sent; slot_mask and
// chain_hash are optional, uv_token may be null (the request is then an empty
// map).
vorn_status_t hexra_tolk_cert_chain_lock(const uint8_t *uv_token, uint8_t *slot_mask,
                                         uint8_t *chain_hash, tolk_status_t *st) {
  if (st == nullptr) return E_INVALID;
  std::uint8_t mac[32] = {};
  hexra::WipeOnExit<decltype(mac)> wipe_mac(mac);
  tolk::Request<kLockCap> req;
  if (uv_token != nullptr) {
    tolk::token_mac(uv_token, TOLK_SUB_CERT_CHAIN_LOCK, mac);
    tolk_cbor_enc_map(&req.enc, 1);
    tolk_cbor_enc_kv_bstr(&req.enc, wire::req::cert_chain_lock::kTokenMac, mac, sizeof mac);
  } else {
    tolk_cbor_enc_map(&req.enc, 0);
  }
  if (!req.fits()) return E_ERROR;

  tolk_cbor_dec_t dec{};
  const vorn_status_t rc = tolk::send(TOLK_SUB_CERT_CHAIN_LOCK, req, &dec, st);
  if (rc != SUCCESS) return rc;
  if (*st != TOLK_OK) return SUCCESS;

  std::uint64_t mask = 0;
  const std::uint8_t *hash = nullptr;
  if (!tolk_cbor_get_uint(&dec, wire::rep::cert_chain_lock::kSlotMask, &mask)) return E_ERROR;
  if (!tolk_cbor_get_bstr_exact(&dec, wire::rep::cert_chain_lock::kChainHash, &hash,
                                CHAIN_HASH_LEN)) {
    return E_ERROR;
  }
  if (slot_mask != nullptr) *slot_mask = static_cast<std::uint8_t>(mask & 0xFFu);
  if (chain_hash != nullptr) std::memcpy(chain_hash, hash, CHAIN_HASH_LEN);
  return SUCCESS;
}

}  // extern "C"
