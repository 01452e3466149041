// Opening a signing session: UV_AUTHENTICATE over the encrypted channel with
// a key label, the requested windows and presence policy.
//
// Keys: HKDF-SHA-256 (zero salt) of the ECDH secret with "TOLK-uv-enc-v3"
// (AES key for PIN hash and token) and "TOLK-uv-mac-v3" (request and response
// MACs). The request MAC covers the array [host key, IV, encrypted PIN hash,
// permission, label, UV window, UP policy, UP window]; the response MAC the
// array [token IV, encrypted token, retries, session id, initial sequence, UV
// window, UP policy, UP window, Effective_Policy_Auth], where
// Effective_Policy_Auth = HMAC(token, [session id, initial sequence, label,
// UV window, UP policy, UP window]) states what the device granted.
#include "features/tolk/handlers.h"
#include "features/tolk/uv.h"
#include "rng.h"

namespace hexra::sim::tolk {

namespace {

constexpr std::uint64_t kPermissionSignSession = 2;
constexpr std::uint32_t kDefaultUvWindowMs = 1800000;
constexpr std::uint32_t kDefaultUpWindowMs = 60000;
constexpr std::uint8_t kPolicyCached = 2;

// Sign-policy bit of an UP policy (1 DIRECT, 2 CACHED, 3 NONE).
std::uint8_t policy_bit(std::uint64_t policy) {
  return static_cast<std::uint8_t>(1u << (policy - 1));
}

std::uint32_t grant(std::uint64_t requested, std::uint32_t fallback, std::uint32_t max) {
  std::uint64_t value = requested == 0 ? fallback : requested;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, max));
}

}  // namespace

Reply open_session(Engine &engine, const Req &request) {
  namespace in = wire::req::uv_authenticate;
  auto host_pub = request.bytes(in::kHostPub, 65);
  auto iv = request.bytes(in::kIv, 16);
  auto encrypted = request.bytes(in::kPinHashEnc, 32);
  std::uint64_t permission = request.uint(in::kPermission, 0xFF);
  std::string label = request.label(in::kLabel);
  std::uint64_t uv_window = request.uint(in::kUvWindow, 0xFFFFFFFF);
  std::uint64_t up_policy = request.uint(in::kUpPolicy, 0xFF);
  std::uint64_t up_window = request.uint(in::kUpWindow, 0xFFFFFFFF);
  auto mac = request.bytes(in::kRequestMac, 32);
  if (permission != kPermissionSignSession || up_policy < 1 || up_policy > 3) {
    throw Refusal{st::kInvalidParam};
  }

  Digest secret = shared_secret(require_agreement(engine, false), host_pub);
  Digest kEnc = hkdf_zero_salt(secret, "TOLK-uv-enc-v3");
  Digest kMac = hkdf_zero_salt(secret, "TOLK-uv-mac-v3");
  engine.last_channel = Engine::ChannelKeys{secret, {{"enc", kEnc}, {"mac", kMac}}};
  cbor::Writer signed_request;
  signed_request.array(8).bytes(host_pub).bytes(iv).bytes(encrypted).uint(permission).text(label);
  signed_request.uint(uv_window).uint(up_policy).uint(up_window);
  if (!same_bytes(hmac_sha256(kMac, signed_request.out()), mac)) {
    throw Refusal{st::kRequestHmac};
  }
  if ((engine.profile().sign_policies & policy_bit(up_policy)) == 0) {
    throw Refusal{st::kInvalidParam};
  }
  auto slot = engine.find_key(label);
  if (!slot) {
    throw Refusal{st::kAskNotFound};
  }
  if (!engine.state().keys[*slot]->enabled) {
    throw Refusal{st::kAskDisabled};
  }

  Bytes pin_hash = aes_cbc(false, kEnc, iv, encrypted);
  engine.agreement.reset();
  if (std::uint8_t status = verify_pin(engine, pin_hash); status != st::kOk) {
    cbor::MapWriter map;
    map.uint(wire::rep::common::kStatus, status)
        .uint(wire::rep::uv_authenticate::kRetries, engine.state().retries);
    return answer(map);
  }

  const TolkProfile &profile = engine.profile();
  SignSession session;
  random_bytes(session.token);
  random_bytes(session.id);
  std::array<std::uint8_t, 2> start{};
  random_bytes(start);
  session.next_sequence = 1u + (static_cast<std::uint32_t>(start[0]) << 8 | start[1]);
  session.label = label;
  session.verified_at_ms = engine.now_ms();
  session.uv_window_ms = grant(uv_window, kDefaultUvWindowMs, profile.max_uv_window_ms);
  session.up_policy = static_cast<std::uint8_t>(up_policy);
  session.up_window_ms = up_policy == kPolicyCached
                             ? grant(up_window, kDefaultUpWindowMs, profile.max_up_window_ms)
                             : 0;

  std::array<std::uint8_t, 16> token_iv{};
  random_bytes(token_iv);
  Bytes token_enc = aes_cbc(true, kEnc, token_iv, session.token);
  cbor::Writer policy;
  policy.array(6).bytes(session.id).uint(session.next_sequence).text(label);
  policy.uint(session.uv_window_ms).uint(session.up_policy).uint(session.up_window_ms);
  Digest policy_auth = hmac_sha256(session.token, policy.out());
  std::uint32_t retries = engine.state().retries;
  cbor::Writer response;
  response.array(9).bytes(token_iv).bytes(token_enc).uint(retries).bytes(session.id);
  response.uint(session.next_sequence).uint(session.uv_window_ms).uint(session.up_policy);
  response.uint(session.up_window_ms).bytes(policy_auth);
  Digest response_mac = hmac_sha256(kMac, response.out());

  cbor::MapWriter map;
  namespace out = wire::rep::uv_authenticate;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(out::kRetries, retries)
      .bytes(out::kTokenIv, token_iv)
      .bytes(out::kTokenEnc, token_enc)
      .bytes(out::kSessionId, session.id)
      .uint(out::kInitialSequence, session.next_sequence)
      .uint(out::kUvWindow, session.uv_window_ms)
      .uint(out::kUpPolicy, session.up_policy)
      .uint(out::kUpWindow, session.up_window_ms)
      .bytes(out::kPolicyAuth, policy_auth)
      .bytes(out::kResponseMac, response_mac);
  engine.session = std::move(session);
  return answer(map);
}

}  // namespace hexra::sim::tolk
