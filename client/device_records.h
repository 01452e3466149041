// Plain values the device handle returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "client/binding.h"
#include "client/secure_bytes.h"

namespace hexra::client {

struct ProtoVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool operator==(const ProtoVersion &) const = default;
};

struct DeviceInfo {
  std::uint8_t device_status = 0;
  std::array<std::uint8_t, SERIAL_LEN> serial{};
  std::uint32_t tolk_version = 0;  // major << 16 | minor << 8 | patch
  std::uint8_t dik_alg = 0;
  bool org_cert_present = false;
  bool factory_cert_present = false;
  std::uint8_t uv_methods = 0;
  std::uint8_t up_methods = 0;
  std::uint8_t build_flags = 0;
  std::uint8_t uv_status = 0;
  ProtoVersion proto_ver;
};

struct SessionCapabilities {
  ProtoVersion proto_ver;
  std::uint8_t sign_policies = 0;  // SIGN_POLICY_* bits
  std::uint32_t max_uv_window_ms = 0;
  std::uint32_t max_up_window_ms = 0;
};

struct ChainStatus {
  std::uint8_t slot_mask = 0;
  std::uint8_t lock_state = 0;
  bool locked = false;
  std::array<std::uint16_t, 4> cert_len{};
  std::array<std::uint8_t, CHAIN_HASH_LEN> chain_hash{};
  bool org_cert_present = false;
};

struct ChainLock {
  std::uint8_t slot_mask = 0;
  std::array<std::uint8_t, CHAIN_HASH_LEN> chain_hash{};
};

struct AskInfo {
  std::string label;
  std::uint8_t status = 0;
  std::uint8_t key_type = 0;
  std::uint32_t sign_counter = 0;
  std::uint32_t gen_counter = 0;
};

struct DikAttestation {
  Bytes signature;  // 64 bytes, r then s
  std::uint32_t counter = 0;
};

struct SignResult {
  Bytes evidence;
  Bytes signature;  // 64 bytes, r then s
};

struct EncryptedToken {
  Bytes token_iv;   // 16 bytes
  Bytes token_enc;  // 32 bytes
};

struct SessionKeys {
  SecureBytes k_enc;  // 32 bytes
  SecureBytes k_mac;  // 32 bytes
};

struct EvidenceInfo {
  std::uint8_t auth_mode = 0;
  std::uint8_t up_policy = 0;
  std::array<std::uint8_t, SESSION_ID_LEN> session_id{};
  std::uint32_t session_sequence = 0;
  std::uint32_t uv_age_ms = 0;
  std::uint32_t uv_window_ms = 0;
  std::uint32_t up_age_ms = 0;
  std::uint32_t up_window_ms = 0;
  std::uint32_t sign_counter = 0;
  std::array<std::uint8_t, 32> ask_pub_hash{};
  std::array<std::uint8_t, 32> payload_hash{};
  Bytes payload_info;
};

// What a session verification request sent and what the device granted. The
// options point at the label held here, so they stay valid for
// sign_session_init as long as this object lives (moves included).
class SessionGrant {
 public:
  SessionGrant(std::string label, std::uint32_t uv_window_ms, std::uint8_t up_policy,
               std::uint32_t up_window_ms)
      : label_(std::make_unique<std::string>(std::move(label))) {
    options_.ask_label = label_->c_str();
    options_.requested_uv_window_ms = uv_window_ms;
    options_.requested_up_policy = up_policy;
    options_.requested_up_window_ms = up_window_ms;
  }

  const SessionOptionsT &options() const { return options_; }
  const SessionResponseT &response() const { return response_.get(); }
  SessionResponseT &response() { return response_.get(); }

 private:
  std::unique_ptr<std::string> label_;
  SessionOptionsT options_{};
  Wiped<SessionResponseT> response_;
};

// A live signing session; its plaintext UV token is wiped with it.
using SignSession = Wiped<SignSessionT>;

}  // namespace hexra::client
