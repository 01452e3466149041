// TolkDevice: the handle on one attached HSM. Each method prepares what the C
// entry point expects, calls it once through the binding, turns a non-zero
// result or a device refusal into a TolkError and returns plain values.
//
// Buffer conventions: inputs are passed as private copies (empty or absent
// input as a null pointer and length 0), outputs are zero-filled before the
// call and the status byte is set to 255 before every call that takes one.
// Inputs that the library reads at a fixed length must have that length
// (std::invalid_argument otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/binding.h"
#include "client/device_records.h"
#include "client/secure_bytes.h"

namespace hexra::client {

// Wide characters of the device serial buffer, terminator included.
inline constexpr std::size_t USB_SERIAL_LEN = 13;

class TolkDevice {
 public:
  // Loads the process-wide binding (may throw its TolkError); no device touched.
  TolkDevice();
  // Over any binding; tests pass functions of their own.
  explicit TolkDevice(const Binding &binding);
  ~TolkDevice();
  TolkDevice(const TolkDevice &) = delete;
  TolkDevice &operator=(const TolkDevice &) = delete;

  // Selects the device afresh and opens its command interface.
  TolkDevice &open();
  // Closes the interface if open; a closed handle is left alone.
  void close() noexcept;
  bool is_open() const noexcept { return open_; }
  // The open device's serial; absent while closed.
  const std::optional<std::wstring> &usb_serial() const noexcept { return usb_serial_; }
  std::optional<std::string> usb_serial_utf8() const;

  DeviceInfo get_info();
  SessionCapabilities get_session_capabilities();
  void device_init();
  void cert_inject(std::uint8_t cert_id, ByteView der, ByteView uv_token = {});
  ChainStatus cert_chain_status();
  // Irreversible: freezes every chain slot, filled or not.
  ChainLock cert_chain_lock(ByteView uv_token);
  Bytes cert_read(std::uint8_t cert_id, const std::optional<std::string> &ask_label = std::nullopt,
                  std::uint32_t cap = CERT_ORG_MAX);
  Bytes dik_pubkey_read();
  void auth_setup(ByteView pin_hash);
  void auth_update(ByteView uv_token, ByteView new_pin_hash);
  void auth_setup_enc(ByteView host_pub65, ByteView iv, ByteView new_pin_enc);
  void auth_update_enc(ByteView uv_token, ByteView host_pub65, ByteView iv, ByteView new_pin_enc);
  Bytes get_key_agreement();
  std::vector<std::string> ask_list();
  AskInfo ask_get_info(const std::string &label);
  Bytes ask_attestation(const std::string &label, ByteView nonce);
  DikAttestation dik_attestation(ByteView nonce);
  std::uint32_t get_counter(std::uint8_t ctr_type,
                            const std::optional<std::string> &label = std::nullopt);
  SignResult ask_sign(ByteView uv_token, const std::string &label, ByteView payload_hash,
                      ByteView payload_info = {});
  // The library advances the session's sequence in place.
  SignResult ask_sign_session(SignSessionT &session, ByteView payload_hash,
                              ByteView payload_info = {});
  // Without user info: ASK_MANAGE. With it (exactly 192 bytes, never padded
  // here): the extended form.
  void ask_manage(ByteView uv_token, const std::string &label, std::uint8_t action,
                  std::uint8_t key_type = KEY_ECDSA_P256,
                  std::optional<ByteView> user_info = std::nullopt);

  SecureBytes uv_authenticate(ByteView pin_hash);
  EncryptedToken uv_authenticate_enc(ByteView host_pub65, ByteView iv, ByteView pin_hash_enc);
  SessionKeys derive_session_keys(ByteView shared_secret);
  SessionGrant uv_authenticate_session_enc(ByteView host_pub65, ByteView iv, ByteView pin_hash_enc,
                                           ByteView k_mac, const std::string &label,
                                           std::uint32_t uv_window_ms = 0,
                                           std::uint8_t up_policy = UP_POLICY_DEFAULT,
                                           std::uint32_t up_window_ms = 0);
  SignSession sign_session_init(ByteView token, const SessionGrant &grant);
  EvidenceInfo evidence_parse_v3(ByteView evidence);
  // Fails unless the device stores ASK user info (TOLK 0.4.0 or later): an
  // older device ignores it and still answers OK.
  void require_user_info_support();

 private:
  // The status byte is taken by reference: callers pass the entry point's
  // call as `rc` in the same expression, and the byte must be read after it.
  void check(const char *what, vorn_status_t rc, const tolk_status_t &st) const;

  Binding b_;
  bool open_ = false;
  std::optional<std::wstring> usb_serial_;
};

// Opens the device for a scope and closes it when the scope is left, however.
class DeviceScope {
 public:
  explicit DeviceScope(TolkDevice &device) : device_(device.open()) {}
  ~DeviceScope() { device_.close(); }
  DeviceScope(const DeviceScope &) = delete;
  DeviceScope &operator=(const DeviceScope &) = delete;
  TolkDevice &device() noexcept { return device_; }

 private:
  TolkDevice &device_;
};

// The bytes (UTF-8 for text) followed by zero bytes up to exactly 192; more
// than 192 bytes is a TolkError, never a truncation.
Bytes pad_user_info(ByteView data);
Bytes pad_user_info(std::string_view text);

// Whether the device runs a development image (its DEVICE_INIT also clears
// the certificate chain). Advisory only.
bool is_dev_image(std::uint8_t build_flags);

}  // namespace hexra::client
