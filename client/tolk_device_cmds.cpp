// The device commands that use the common result check.
#include <algorithm>

#include "client/device_call.h"
#include "client/tolk_device.h"

namespace hexra::client {
namespace {

using detail::fixed;
using detail::Input;
using detail::kStatusPreset;

// Splits the packed version into its high and low byte, so 0x0203 becomes {2, 3}. get_info and
// get_session_capabilities both decode through here, which keeps their results comparable.
ProtoVersion proto_version(std::uint16_t packed) {
  return {static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed & 0xFF)};
}

}  // namespace

// Reads the device record into a zeroed raw struct and translates it only after check has passed,
// so a refused call throws before any field is looked at.
DeviceInfo TolkDevice::get_info() {
  InfoT raw{};
  tolk_status_t st = kStatusPreset;
  check("get_info", b_.hexra_tolk_get_info(&raw, &st), st);
  DeviceInfo info;
  info.device_status = raw.device_status;
  // Copies as many bytes as the raw array holds, so the serial in DeviceInfo has to be at least
  // that long.
  std::copy(std::begin(raw.serial), std::end(raw.serial), info.serial.begin());
  info.tolk_version = raw.tolk_version;
  info.dik_alg = raw.dik_alg;
  // The raw presence flags are bytes; any non-zero value counts as present, not just 1.
  info.org_cert_present = raw.org_cert_present != 0;
  info.factory_cert_present = raw.factory_cert_present != 0;
  info.uv_methods = raw.uv_methods;
  info.up_methods = raw.up_methods;
  info.build_flags = raw.build_flags;
  info.uv_status = raw.uv_status;
  info.proto_ver = proto_version(raw.proto_ver);
  return info;
}

SessionCapabilities TolkDevice::get_session_capabilities() {
  SessionCapabilitiesT raw{};
  tolk_status_t st = kStatusPreset;
  check("get_session_capabilities", b_.hexra_tolk_get_session_capabilities(&raw, &st), st);
  // The result is filled by position, so this order must follow the member order of
  // SessionCapabilities. Swapping the two windows would still compile.
  return {proto_version(raw.proto_ver), raw.sign_policies, raw.max_uv_window_ms,
          raw.max_up_window_ms};
}

void TolkDevice::device_init() {
  tolk_status_t st = kStatusPreset;
  check("device_init", b_.hexra_tolk_device_init(&st), st);
}

// The certificate travels with its length, the token as a bare pointer. That is why only the token
// needs an exact length check here.
void TolkDevice::cert_inject(std::uint8_t cert_id, ByteView der, ByteView uv_token) {
  const Input cert(der);
  // An empty token means that none is supplied and goes down as a null pointer. Any other length
  // than UV_TOKEN_LEN throws before the device is called, so a short token is never mistaken for
  // an absent one.
  const Input token =
      uv_token.empty() ? Input({}) : fixed("cert_inject", "uv_token", uv_token, UV_TOKEN_LEN);
  tolk_status_t st = kStatusPreset;
  check("cert_inject", b_.hexra_tolk_cert_inject(cert_id, cert.ptr(), cert.len(), token.ptr(), &st),
        st);
}

ChainStatus TolkDevice::cert_chain_status() {
  ChainStatusT raw{};
  tolk_status_t st = kStatusPreset;
  check("cert_chain_status", b_.hexra_tolk_cert_chain_status(&raw, &st), st);
  ChainStatus out;
  out.slot_mask = raw.slot_mask;
  // The raw state is kept beside the derived flag, so a caller can still tell apart states other
  // than CHAIN_LOCKED, which all give locked == false.
  out.lock_state = raw.lock_state;
  out.locked = raw.lock_state == CHAIN_LOCKED;
  std::copy(std::begin(raw.cert_len), std::end(raw.cert_len), out.cert_len.begin());
  std::copy(std::begin(raw.chain_hash), std::end(raw.chain_hash), out.chain_hash.begin());
  out.org_cert_present = raw.org_cert_present != 0;
  return out;
}

// The token length is checked before the call, so a malformed argument cannot reach the
// irreversible step. The library writes the mask and hash straight into the result, which is
// returned only if check does not throw.
ChainLock TolkDevice::cert_chain_lock(ByteView uv_token) {
  const Input token = fixed("cert_chain_lock", "uv_token", uv_token, UV_TOKEN_LEN);
  ChainLock out;
  tolk_status_t st = kStatusPreset;
  check("cert_chain_lock",
        b_.hexra_tolk_cert_chain_lock(token.ptr(), &out.slot_mask, out.chain_hash.data(), &st), st);
  return out;
}

Bytes TolkDevice::cert_read(std::uint8_t cert_id, const std::optional<std::string> &ask_label,
                            std::uint32_t cap) {
  // The buffer is allocated at the full cap up front because the entry point writes into caller
  // memory and reports the real length separately.
  Bytes out(cap, 0);
  std::uint32_t len = 0;
  tolk_status_t st = kStatusPreset;
  check("cert_read",
        b_.hexra_tolk_cert_read(cert_id, detail::optional_text(ask_label), out.data(), cap, &len,
                                &st),
        st);
  // Trims to the reported length but never beyond cap: with a cap of 1024, a length of 600 returns
  // 600 bytes, and a length of 1500 returns 1024. Without the limit, resize would append zero
  // bytes that the call never wrote.
  out.resize(std::min(len, cap));
  return out;
}

Bytes TolkDevice::dik_pubkey_read() {
  Bytes pub(PUB_LEN, 0);
  tolk_status_t st = kStatusPreset;
  check("dik_pubkey_read", b_.hexra_tolk_dik_pubkey_read(pub.data(), &st), st);
  return pub;
}

// Takes the hash of the PIN, not the PIN itself. The pointer is passed without a length, so the
// size check is the only guard on how much the library reads.
void TolkDevice::auth_setup(ByteView pin_hash) {
  const Input hash = fixed("auth_setup", "pin_hash", pin_hash, PIN_HASH_LEN);
  tolk_status_t st = kStatusPreset;
  check("auth_setup", b_.hexra_tolk_auth_setup(hash.ptr(), &st), st);
}

// Both arguments are checked before the call, so a wrong length in either one leaves the device's
// PIN untouched.
void TolkDevice::auth_update(ByteView uv_token, ByteView new_pin_hash) {
  const Input token = fixed("auth_update", "uv_token", uv_token, UV_TOKEN_LEN);
  const Input hash = fixed("auth_update", "new_pin_hash", new_pin_hash, PIN_HASH_LEN);
  tolk_status_t st = kStatusPreset;
  check("auth_update", b_.hexra_tolk_auth_update(token.ptr(), hash.ptr(), &st), st);
}

void TolkDevice::auth_setup_enc(ByteView host_pub65, ByteView iv, ByteView new_pin_enc) {
  const Input pub = fixed("auth_setup_enc", "host_pub65", host_pub65, PUB_LEN);
  const Input iv_in = fixed("auth_setup_enc", "iv", iv, IV_LEN);
  // The encrypted hash must be as long as the plain one, so the ciphertext has to be made without
  // a padding block.
  const Input enc = fixed("auth_setup_enc", "new_pin_enc", new_pin_enc, PIN_HASH_LEN);
  tolk_status_t st = kStatusPreset;
  check("auth_setup_enc", b_.hexra_tolk_auth_setup_enc(pub.ptr(), iv_in.ptr(), enc.ptr(), &st), st);
}

// The token authorises the change, while the public key and IV belong to the encryption of the new
// hash. All four go down as bare pointers, hence four length checks.
void TolkDevice::auth_update_enc(ByteView uv_token, ByteView host_pub65, ByteView iv,
                                 ByteView new_pin_enc) {
  const Input token = fixed("auth_update_enc", "uv_token", uv_token, UV_TOKEN_LEN);
  const Input pub = fixed("auth_update_enc", "host_pub65", host_pub65, PUB_LEN);
  const Input iv_in = fixed("auth_update_enc", "iv", iv, IV_LEN);
  const Input enc = fixed("auth_update_enc", "new_pin_enc", new_pin_enc, PIN_HASH_LEN);
  tolk_status_t st = kStatusPreset;
  check("auth_update_enc",
        b_.hexra_tolk_auth_update_enc(token.ptr(), pub.ptr(), iv_in.ptr(), enc.ptr(), &st), st);
}

// The returned key is the device's half of the exchange. The host's half goes back as host_pub65
// in the encrypted commands.
Bytes TolkDevice::get_key_agreement() {
  Bytes pub(PUB_LEN, 0);
  tolk_status_t st = kStatusPreset;
  check("get_key_agreement", b_.hexra_tolk_get_key_agreement(pub.data(), &st), st);
  return pub;
}

std::vector<std::string> TolkDevice::ask_list() {
  // Each row has one byte more than the longest label, for the terminator, and starts zeroed.
  char labels[ASK_MAX_NUM][ASK_LABEL_MAX + 1] = {};
  std::uint32_t count = 0;
  tolk_status_t st = kStatusPreset;
  check("ask_list", b_.hexra_tolk_ask_list(labels, ASK_MAX_NUM, &count, &st), st);
  std::vector<std::string> out;
  // The reported count is limited to the rows that exist, so a larger value cannot index past the
  // array. A count of 0 gives an empty vector.
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, ASK_MAX_NUM); ++i) {
    out.push_back(detail::text_field(labels[i], sizeof labels[i]));
  }
  return out;
}

// The label is passed as a C string without a length, so a zero byte inside it would end it early.
// The same holds for the other commands that take a label.
AskInfo TolkDevice::ask_get_info(const std::string &label) {
  AskInfoT raw{};
  tolk_status_t st = kStatusPreset;
  check("ask_get_info", b_.hexra_tolk_ask_get_info(label.c_str(), &raw, &st), st);
  return {detail::text_field(raw.label, sizeof raw.label), raw.status, raw.key_type,
          raw.sign_counter, raw.gen_counter};
}

Bytes TolkDevice::ask_attestation(const std::string &label, ByteView nonce) {
  const Input nonce_in(nonce);
  // The signature buffer has a fixed size of twice SIG_LEN. The call reports no length for it, so
  // it is returned whole.
  Bytes sig(2 * SIG_LEN, 0);
  tolk_status_t st = kStatusPreset;
  check(
      "ask_attestation",
      b_.hexra_tolk_ask_attestation(label.c_str(), nonce_in.ptr(), nonce_in.len(), sig.data(), &st),
      st);
  return sig;
}

DikAttestation TolkDevice::dik_attestation(ByteView nonce) {
  const Input nonce_in(nonce);
  // The counter comes from the same call as the signature; fetching it separately with get_counter
  // could give a different value.
  DikAttestation out{Bytes(2 * SIG_LEN, 0), 0};
  tolk_status_t st = kStatusPreset;
  check("dik_attestation",
        b_.hexra_tolk_dik_attestation(nonce_in.ptr(), nonce_in.len(), out.signature.data(),
                                      &out.counter, &st),
        st);
  return out;
}

std::uint32_t TolkDevice::get_counter(std::uint8_t ctr_type,
                                      const std::optional<std::string> &label) {
  std::uint32_t value = 0;
  tolk_status_t st = kStatusPreset;
  check("get_counter",
        b_.hexra_tolk_get_counter(ctr_type, detail::optional_text(label), &value, &st), st);
  return value;
}

// Signs under a UV token passed with this one command. The hash must be exactly 32 bytes, while
// payload_info may be empty and carries its own length.
SignResult TolkDevice::ask_sign(ByteView uv_token, const std::string &label, ByteView payload_hash,
                                ByteView payload_info) {
  const Input token = fixed("ask_sign", "uv_token", uv_token, UV_TOKEN_LEN);
  const Input hash = fixed("ask_sign", "payload_hash", payload_hash, 32);
  const Input info(payload_info);
  Bytes evidence(EV_MAX_LEN, 0);
  std::uint32_t ev_len = 0;
  Bytes sig(2 * SIG_LEN, 0);
  tolk_status_t st = kStatusPreset;
  check("ask_sign",
        b_.hexra_tolk_ask_sign(token.ptr(), label.c_str(), hash.ptr(), info.ptr(), info.len(),
                               evidence.data(), EV_MAX_LEN, &ev_len, sig.data(), &st),
        st);
  // The evidence varies in length and is cut to what was reported, at most EV_MAX_LEN. The
  // signature keeps its fixed size.
  evidence.resize(std::min<std::uint32_t>(ev_len, EV_MAX_LEN));
  return {std::move(evidence), std::move(sig)};
}

// Differs from ask_sign in that the session stands in for both token and label. It is handed over
// by address, so changes the library makes to it remain even when check then throws. Callers must
// keep using the same object, because a copy taken earlier would hold an old sequence.
SignResult TolkDevice::ask_sign_session(SignSessionT &session, ByteView payload_hash,
                                        ByteView payload_info) {
  const Input hash = fixed("ask_sign_session", "payload_hash", payload_hash, 32);
  const Input info(payload_info);
  Bytes evidence(EV_MAX_LEN, 0);
  std::uint32_t ev_len = 0;
  Bytes sig(2 * SIG_LEN, 0);
  tolk_status_t st = kStatusPreset;
  check("ask_sign_session",
        b_.hexra_tolk_ask_sign_session(&session, hash.ptr(), info.ptr(), info.len(),
                                       evidence.data(), EV_MAX_LEN, &ev_len, sig.data(), &st),
        st);
  evidence.resize(std::min<std::uint32_t>(ev_len, EV_MAX_LEN));
  return {std::move(evidence), std::move(sig)};
}

}  // namespace hexra::client
