// Device information, session capabilities and device reset: commands that
// need no credentials and send no payload.
#include <cstring>

#include "cbor_index.h"
#include "hexra/tolk.h"
#include "wire_keys.h"
#include "xfer.h"

namespace {

namespace key = hexra::tolk::wire::rep::get_info;

// The unsigned integer under `key`, or 0 when it is absent or of another kind.
std::uint64_t uint_or_zero(const hexra::tolk::cbor::MapIndex &fields, std::uint64_t key) {
  std::uint64_t v = 0;
  return fields.get_uint(key, &v) ? v : 0;
}

std::uint8_t u8(std::uint64_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }
std::uint16_t u16(std::uint64_t v) { return static_cast<std::uint16_t>(v & 0xFFFFu); }
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFFu); }

constexpr std::uint16_t kSessionProtoMin = 0x0103;  // protocol 1.3

}  // namespace

extern "C" {

// Null pointers are refused with E_INVALID before anything is sent.
vorn_status_t hexra_tolk_get_info(InfoT *info, tolk_status_t *st) {
  if (info == nullptr || st == nullptr) return E_INVALID;
  tolk_cbor_dec_t dec{};
  const vorn_status_t rc = hexra::tolk::send(TOLK_SUB_GET_INFO, &dec, st);
  if (rc != SUCCESS) return rc;
  if (*st != TOLK_OK) return SUCCESS;  // the caller's record stays as it was

  std::memset(info, 0, sizeof *info);
  const hexra::tolk::cbor::MapIndex dec_fields(dec);
  info->device_status = u8(uint_or_zero(dec_fields, key::kDeviceStatus));
  const std::uint8_t *serial = nullptr;
  if (dec_fields.get_bstr_exact(key::kSerial, &serial, SERIAL_LEN)) {
    std::memcpy(info->serial, serial, SERIAL_LEN);
  }
  info->dik_alg = u8(uint_or_zero(dec_fields, key::kDikAlg));
  info->org_cert_present = u8(uint_or_zero(dec_fields, key::kOrgCertPresent));
  info->uv_methods = u8(uint_or_zero(dec_fields, key::kUvMethods));
  info->up_methods = u8(uint_or_zero(dec_fields, key::kUpMethods));
  info->uv_status = u8(uint_or_zero(dec_fields, key::kUvStatus));
  info->factory_cert_present = u8(uint_or_zero(dec_fields, key::kFactoryCertPresent));
  info->proto_ver = u16(uint_or_zero(dec_fields, key::kProtoVer));
  info->tolk_version = u32(uint_or_zero(dec_fields, key::kTolkVersion));
  info->build_flags = u8(uint_or_zero(dec_fields, key::kBuildFlags));
  return SUCCESS;
}

vorn_status_t hexra_tolk_get_session_capabilities(SessionCapabilitiesT *caps, tolk_status_t *st) {
  if (caps == nullptr || st == nullptr) return E_INVALID;
  std::memset(caps, 0, sizeof *caps);
  tolk_cbor_dec_t dec{};
  const vorn_status_t rc = hexra::tolk::send(TOLK_SUB_GET_INFO, &dec, st);
  if (rc != SUCCESS) return rc;
  if (*st != TOLK_OK) return SUCCESS;

  const hexra::tolk::cbor::MapIndex dec_fields(dec);
  caps->proto_ver = u16(uint_or_zero(dec_fields, key::kProtoVer));
  caps->sign_policies = u8(uint_or_zero(dec_fields, key::kSignPolicies));
  caps->max_uv_window_ms = u32(uint_or_zero(dec_fields, key::kMaxUvWindow));
  caps->max_up_window_ms = u32(uint_or_zero(dec_fields, key::kMaxUpWindow));
  // Devices without signing sessions are refused; what was read stays.
  if (caps->proto_ver < kSessionProtoMin) return E_UNSUPPORT;
  if (caps->sign_policies == 0) return E_UNSUPPORT;
  return SUCCESS;
}

// A null status pointer is refused with E_INVALID before anything is sent.
vorn_status_t hexra_tolk_device_init(tolk_status_t *st) {
  if (st == nullptr) return E_INVALID;
  tolk_cbor_dec_t dec{};
  return hexra::tolk::send(TOLK_SUB_DEVICE_INIT, &dec, st);
}

}  // extern "C"
