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
std::uint8_t policyBit(std::uint64_t policy) { return static_cast<std::uint8_t>(1u << (policy - 1)); }

std::uint32_t grant(std::uint64_t requested, std::uint32_t fallback, std::uint32_t max) {
  std::uint64_t value = requested == 0 ? fallback : requested;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, max));
}

}  // namespace

Reply openSession(Engine &engine, const Req &request) {
  namespace in = wire::req::uv_authenticate;
  auto hostPub = request.bytes(in::kHostPub, 65);
  auto iv = request.bytes(in::kIv, 16);
  auto encrypted = request.bytes(in::kPinHashEnc, 32);
  std::uint64_t permission = request.uint(in::kPermission, 0xFF);
  std::string label = request.label(in::kLabel);
  std::uint64_t uvWindow = request.uint(in::kUvWindow, 0xFFFFFFFF);
  std::uint64_t upPolicy = request.uint(in::kUpPolicy, 0xFF);
  std::uint64_t upWindow = request.uint(in::kUpWindow, 0xFFFFFFFF);
  auto mac = request.bytes(in::kRequestMac, 32);
  if (permission != kPermissionSignSession || upPolicy < 1 || upPolicy > 3) {
    throw Refusal{st::kInvalidParam};
  }

  Digest secret = sharedSecret(requireAgreement(engine, false), hostPub);
  Digest kEnc = hkdfZeroSalt(secret, "TOLK-uv-enc-v3");
  Digest kMac = hkdfZeroSalt(secret, "TOLK-uv-mac-v3");
  cbor::Writer signedRequest;
  signedRequest.array(8).bytes(hostPub).bytes(iv).bytes(encrypted).uint(permission).text(label);
  signedRequest.uint(uvWindow).uint(upPolicy).uint(upWindow);
  if (!sameBytes(hmacSha256(kMac, signedRequest.out()), mac)) {
    throw Refusal{st::kRequestHmac};
  }
  if ((engine.profile().signPolicies & policyBit(upPolicy)) == 0) {
    throw Refusal{st::kInvalidParam};
  }
  auto slot = engine.findKey(label);
  if (!slot) {
    throw Refusal{st::kAskNotFound};
  }
  if (!engine.state().keys[*slot]->enabled) {
    throw Refusal{st::kAskDisabled};
  }

  Bytes pinHash = aesCbc(false, kEnc, iv, encrypted);
  engine.agreement.reset();
  if (std::uint8_t status = verifyPin(engine, pinHash); status != st::kOk) {
    cbor::MapWriter map;
    map.uint(wire::rep::common::kStatus, status).uint(wire::rep::uv_authenticate::kRetries, engine.state().retries);
    return answer(map);
  }

  const TolkProfile &profile = engine.profile();
  SignSession session;
  randomBytes(session.token);
  randomBytes(session.id);
  std::array<std::uint8_t, 2> start{};
  randomBytes(start);
  session.nextSequence = 1u + (static_cast<std::uint32_t>(start[0]) << 8 | start[1]);
  session.label = label;
  session.verifiedAtMs = engine.nowMs();
  session.uvWindowMs = grant(uvWindow, kDefaultUvWindowMs, profile.maxUvWindowMs);
  session.upPolicy = static_cast<std::uint8_t>(upPolicy);
  session.upWindowMs = upPolicy == kPolicyCached ? grant(upWindow, kDefaultUpWindowMs, profile.maxUpWindowMs) : 0;

  std::array<std::uint8_t, 16> tokenIv{};
  randomBytes(tokenIv);
  Bytes tokenEnc = aesCbc(true, kEnc, tokenIv, session.token);
  cbor::Writer policy;
  policy.array(6).bytes(session.id).uint(session.nextSequence).text(label);
  policy.uint(session.uvWindowMs).uint(session.upPolicy).uint(session.upWindowMs);
  Digest policyAuth = hmacSha256(session.token, policy.out());
  std::uint32_t retries = engine.state().retries;
  cbor::Writer response;
  response.array(9).bytes(tokenIv).bytes(tokenEnc).uint(retries).bytes(session.id);
  response.uint(session.nextSequence).uint(session.uvWindowMs).uint(session.upPolicy);
  response.uint(session.upWindowMs).bytes(policyAuth);
  Digest responseMac = hmacSha256(kMac, response.out());

  cbor::MapWriter map;
  namespace out = wire::rep::uv_authenticate;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(out::kRetries, retries)
      .bytes(out::kTokenIv, tokenIv)
      .bytes(out::kTokenEnc, tokenEnc)
      .bytes(out::kSessionId, session.id)
      .uint(out::kInitialSequence, session.nextSequence)
      .uint(out::kUvWindow, session.uvWindowMs)
      .uint(out::kUpPolicy, session.upPolicy)
      .uint(out::kUpWindow, session.upWindowMs)
      .bytes(out::kPolicyAuth, policyAuth)
      .bytes(out::kResponseMac, responseMac);
  engine.session = std::move(session);
  return answer(map);
}

}  // namespace hexra::sim::tolk
