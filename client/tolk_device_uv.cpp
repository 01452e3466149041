// User verification, session keys, signing sessions and the evidence record:
// the device handle's methods with failure rules of their own.
#include <algorithm>
#include <stdexcept>

#include "client/device_call.h"
#include "client/messages.h"
#include "client/text.h"
#include "client/tolk_device.h"
#include "client/tolk_error.h"

namespace hexra::client {
namespace {

using detail::fixed;
using detail::Input;
using detail::kStatusPreset;
using detail::signed_text;

// A refused or failed PIN verification, with the retries the call reported.
[[noreturn]] void pin_failure(const char *tmpl, vorn_status_t rc, tolk_status_t st,
                              std::uint32_t retries) {
  // The status name and retry count go into the message and also into the error's fields, so
  // callers can act on the numbers without parsing text.
  throw TolkError(fill(tmpl, {status_name(st), std::to_string(retries)}),
                  static_cast<std::int32_t>(rc), st, retries);
}

}  // namespace

// Does not use check, because the error has to carry the retry count. The plaintext token is
// written straight into SecureBytes, so this method leaves no copy of it in an ordinary buffer.
SecureBytes TolkDevice::uv_authenticate(ByteView pin_hash) {
  const Input hash = fixed("uv_authenticate", "pin_hash", pin_hash, PIN_HASH_LEN);
  SecureBytes token(UV_TOKEN_LEN, 0);
  // Starts at 0, so an error raised when the call failed before writing a count also shows 0
  // retries.
  std::uint32_t retries = 0;
  tolk_status_t st = kStatusPreset;
  const vorn_status_t rc = b_.hexra_tolk_uv_authenticate(hash.ptr(), token.data(), &retries, &st);
  if (rc != 0 || st != 0) pin_failure(msg::kUvAuthenticate, rc, st, retries);
  return token;
}

// Same failure rule as uv_authenticate, but the token comes back encrypted with its own IV. Plain
// Bytes are enough for that; decrypting it is left to the caller.
EncryptedToken TolkDevice::uv_authenticate_enc(ByteView host_pub65, ByteView iv,
                                               ByteView pin_hash_enc) {
  const Input pub = fixed("uv_authenticate_enc", "host_pub65", host_pub65, PUB_LEN);
  const Input iv_in = fixed("uv_authenticate_enc", "iv", iv, IV_LEN);
  const Input enc = fixed("uv_authenticate_enc", "pin_hash_enc", pin_hash_enc, PIN_HASH_LEN);
  EncryptedToken out{Bytes(IV_LEN, 0), Bytes(UV_TOKEN_LEN, 0)};
  std::uint32_t retries = 0;
  tolk_status_t st = kStatusPreset;
  const vorn_status_t rc = b_.hexra_tolk_uv_authenticate_enc(
      pub.ptr(), iv_in.ptr(), enc.ptr(), out.token_iv.data(), out.token_enc.data(), &retries, &st);
  if (rc != 0 || st != 0) pin_failure(msg::kUvAuthenticateEnc, rc, st, retries);
  return out;
}

// Takes no status byte, so the return code alone decides and the error carries no device status.
// Both keys are written directly into SecureBytes.
SessionKeys TolkDevice::derive_session_keys(ByteView shared_secret) {
  if (shared_secret.size() != 32) throw std::invalid_argument(msg::kSharedSecretLength);
  const Input secret(shared_secret);
  SessionKeys keys{SecureBytes(32, 0), SecureBytes(32, 0)};
  const vorn_status_t rc =
      b_.hexra_tolk_derive_session_keys(secret.ptr(), keys.k_enc.data(), keys.k_mac.data());
  if (rc != 0) {
    throw TolkError(fill(msg::kDeriveSessionKeys, {signed_text(rc)}),
                    static_cast<std::int32_t>(rc));
  }
  return keys;
}

SessionGrant TolkDevice::uv_authenticate_session_enc(ByteView host_pub65, ByteView iv,
                                                     ByteView pin_hash_enc, ByteView k_mac,
                                                     const std::string &label,
                                                     std::uint32_t uv_window_ms,
                                                     std::uint8_t up_policy,
                                                     std::uint32_t up_window_ms) {
  // Checked apart from the other inputs to give its own message, and first, so a wrong MAC key is
  // reported before any other bad argument.
  if (k_mac.size() != 32) throw std::invalid_argument(msg::kMacKeyLength);
  const Input mac_key(k_mac);
  const Input pub = fixed("uv_authenticate_session_enc", "host_pub65", host_pub65, PUB_LEN);
  const Input iv_in = fixed("uv_authenticate_session_enc", "iv", iv, IV_LEN);
  const Input enc =
      fixed("uv_authenticate_session_enc", "pin_hash_enc", pin_hash_enc, PIN_HASH_LEN);
  // The grant holds the requested options together with the device's response, because
  // sign_session_init needs both again. Passing the same grant on keeps the two matched.
  SessionGrant grant(label, uv_window_ms, up_policy, up_window_ms);
  tolk_status_t st = kStatusPreset;
  const vorn_status_t rc = b_.hexra_tolk_uv_authenticate_session_enc(
      pub.ptr(), iv_in.ptr(), enc.ptr(), mac_key.ptr(), &grant.options(), &grant.response(), &st);
  // Read before either failure test, since both kinds of error report it.
  const std::uint32_t retries = grant.response().retries_remaining;
  // A transport failure is separated from a refusal. The status byte may still be its preset here,
  // so the error leaves it out instead of naming a status the device never gave.
  if (rc != 0) {
    throw TolkError(fill(msg::kSessionEncTransport, {signed_text(rc)}),
                    static_cast<std::int32_t>(rc), std::nullopt, retries);
  }
  // The return code is known to be 0 at this point, so the error is marked as a pure device
  // refusal.
  if (st != 0) pin_failure(msg::kSessionEncTolk, 0, st, retries);
  return grant;
}

// Expects the plaintext token, so one from an encrypted grant must be decrypted first. The session
// is filled in place and reaches the caller only on success.
SignSession TolkDevice::sign_session_init(ByteView token, const SessionGrant &grant) {
  const Input token_in = fixed("sign_session_init", "token", token, UV_TOKEN_LEN);
  SignSession session;
  const vorn_status_t rc = b_.hexra_tolk_sign_session_init(&session.get(), token_in.ptr(),
                                                           &grant.options(), &grant.response());
  if (rc != 0) {
    throw TolkError(fill(msg::kSignSessionInit, {signed_text(rc)}), static_cast<std::int32_t>(rc));
  }
  return session;
}

// Parses bytes without a status byte; a non-zero code means the record was rejected. Arrays and
// numbers are copied out of the raw struct, so the result does not depend on the input buffer
// afterwards.
EvidenceInfo TolkDevice::evidence_parse_v3(ByteView evidence) {
  const Input ev(evidence);
  EvidenceInfoT raw{};
  const vorn_status_t rc = b_.hexra_tolk_evidence_parse_v3(ev.ptr(), ev.len(), &raw);
  if (rc != 0) {
    throw TolkError(fill(msg::kEvidenceInvalid, {signed_text(rc)}), static_cast<std::int32_t>(rc));
  }
  EvidenceInfo out;
  out.auth_mode = raw.auth_mode;
  out.up_policy = raw.up_policy;
  std::copy(std::begin(raw.session_id), std::end(raw.session_id), out.session_id.begin());
  out.session_sequence = raw.session_sequence;
  out.uv_age_ms = raw.uv_age_ms;
  out.uv_window_ms = raw.uv_window_ms;
  out.up_age_ms = raw.up_age_ms;
  out.up_window_ms = raw.up_window_ms;
  out.sign_counter = raw.sign_counter;
  std::copy(std::begin(raw.ask_pub_hash), std::end(raw.ask_pub_hash), out.ask_pub_hash.begin());
  std::copy(std::begin(raw.payload_hash), std::end(raw.payload_hash), out.payload_hash.begin());
  // The payload info points into our copy of the evidence: take it before the
  // copy goes, and never read outside it.
  const std::uint8_t *begin = ev.ptr();
  const std::uint8_t *end = begin + ev.len();
  // A null pointer, a zero length or a pointer outside the copy leaves payload_info empty instead
  // of raising an error.
  if (raw.payload_info != nullptr && raw.payload_info_len > 0 && raw.payload_info >= begin &&
      raw.payload_info <= end) {
    // Limits the copy to the bytes left after the pointer: in a 200-byte record with the info at
    // offset 150, a stated length of 80 copies only 50. A pointer equal to end leaves 0 bytes.
    const auto avail = static_cast<std::size_t>(end - raw.payload_info);
    out.payload_info.assign(raw.payload_info,
                            raw.payload_info + std::min<std::size_t>(raw.payload_info_len, avail));
  }
  return out;
}

}  // namespace hexra::client
