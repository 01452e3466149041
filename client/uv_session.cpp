/*
 * Turns a PIN into device commands that verify, set or change it, or that open a signing session.
 * The single-key operations begin with agree and use its Channel for the rest of the call: the PIN
 * goes out encrypted under the channel key, with the host's public key beside it. Opening a
 * session takes its own path with separate encryption and MAC keys, and it checks arguments and
 * device capabilities before any PIN is sent.
 */
#include "client/uv_session.h"

#include <stdexcept>

#include "client/messages.h"
#include "client/text.h"
#include "client/tolk_error.h"

namespace hexra::client {
namespace {

constexpr std::int64_t kU32Max = 0xFFFFFFFFll;

// One key agreement of the single-key channel.
struct Channel {
  crypto::EphemeralKey host;
  SecureBytes key;
};

Channel agree(TolkDevice &dev) {
  const Bytes device_pub = dev.get_key_agreement();
  Channel ch;
  const SecureBytes secret = ch.host.shared_secret(device_pub);
  ch.key = crypto::channel_key(secret);
  return ch;
}

// The token comes back encrypted under the same channel key but with its own IV, so it has to be
// decrypted with the Channel whose public key went out with the PIN.
SecureBytes verify_pin(TolkDevice &dev, const Channel &ch, std::string_view pin) {
  const crypto::EncryptedPin enc = crypto::encrypt_pin(pin, ch.key);
  const EncryptedToken token = dev.uv_authenticate_enc(ch.host.public_key(), enc.iv, enc.enc);
  return crypto::aes256_cbc_decrypt(ch.key, token.token_iv, token.token_enc);
}

std::uint8_t sign_policy_bit(std::uint8_t up_policy) {
  switch (up_policy) {
    case UP_POLICY_DIRECT: return SIGN_POLICY_DIRECT;
    case UP_POLICY_CACHED: return SIGN_POLICY_CACHED;
    case UP_POLICY_NONE: return SIGN_POLICY_NONE;
    default: throw std::invalid_argument(msg::kInvalidUpPolicy);
  }
}

}  // namespace

SecureBytes uv_token_for_pin(TolkDevice &dev, std::string_view pin) {
  const Channel ch = agree(dev);
  return verify_pin(dev, ch, pin);
}

SignSession open_signing_session(TolkDevice &dev, std::string_view pin, std::string_view label,
                                 std::uint8_t up_policy, std::int64_t uv_window_ms,
                                 std::int64_t up_window_ms) {
  if (label.empty() || label.size() > ASK_LABEL_MAX) {
    throw std::invalid_argument(fill(msg::kLabelLength, {std::to_string(ASK_LABEL_MAX)}));
  }
  // The windows are range-checked as 64-bit values because they are narrowed to 32 bits below,
  // where -1 would turn into 4294967295.
  if (uv_window_ms < 0 || uv_window_ms > kU32Max) throw std::invalid_argument(msg::kUvWindow);
  if (up_window_ms < 0 || up_window_ms > kU32Max) throw std::invalid_argument(msg::kUpWindow);
  if (up_window_ms != 0 && up_policy != UP_POLICY_CACHED) {
    throw std::invalid_argument(msg::kUpWindowCachedOnly);
  }

  // The capability check comes before the key agreement, so an unsupported policy fails without
  // the PIN being sent.
  const SessionCapabilities caps = dev.get_session_capabilities();
  if ((caps.sign_policies & sign_policy_bit(up_policy)) == 0) {
    throw TolkError(msg::kPolicyUnsupported);
  }

  const Bytes device_pub = dev.get_key_agreement();
  const crypto::EphemeralKey host;
  // One agreement yields two keys: k_enc encrypts the PIN and decrypts the returned token, while
  // k_mac goes into the authentication call.
  const SessionKeys keys = dev.derive_session_keys(host.shared_secret(device_pub));
  const crypto::EncryptedPin enc = crypto::encrypt_pin(pin, keys.k_enc);
  const SessionGrant grant =
      dev.uv_authenticate_session_enc(host.public_key(), enc.iv, enc.enc, keys.k_mac,
                                      std::string(label), static_cast<std::uint32_t>(uv_window_ms),
                                      up_policy, static_cast<std::uint32_t>(up_window_ms));
  const SecureBytes token =
      crypto::aes256_cbc_decrypt(keys.k_enc, grant.response().token_iv, grant.response().token_enc);
  return dev.sign_session_init(token, grant);
}

void auth_setup(TolkDevice &dev, std::string_view new_pin) {
  const Channel ch = agree(dev);
  const crypto::EncryptedPin enc = crypto::encrypt_pin(new_pin, ch.key);
  dev.auth_setup_enc(ch.host.public_key(), enc.iv, enc.enc);
}

void auth_update(TolkDevice &dev, std::string_view old_pin, std::string_view new_pin) {
  const Channel ch = agree(dev);
  // A wrong old PIN throws here, before the new one is encrypted or sent.
  const SecureBytes token = verify_pin(dev, ch, old_pin);
  const crypto::EncryptedPin enc = crypto::encrypt_pin(new_pin, ch.key);
  dev.auth_update_enc(token, ch.host.public_key(), enc.iv, enc.enc);
}

}  // namespace hexra::client
