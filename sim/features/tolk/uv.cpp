// PIN set-up and change, single-shot user verification (plain and over the
// encrypted channel) and the key agreement behind that channel.
//
// The channel: the device's ephemeral P-256 key (GET_KEY_AGREEMENT), ECDH with
// the host's key from the request, HKDF-SHA-256 (zero salt, "TOLK-uv-aes-v2")
// to one AES-256 key; PIN hashes and tokens travel AES-256-CBC without padding.
#include "features/tolk/uv.h"

#include "features/tolk/handlers.h"
#include "rng.h"

namespace hexra::sim::tolk {

namespace {

constexpr std::string_view kChannelInfo = "TOLK-uv-aes-v2";

Reply setPin(Engine &engine, std::span<const std::uint8_t> pinHash) {
  Digest hash{};
  std::copy(pinHash.begin(), pinHash.end(), hash.begin());
  engine.state().pinHash = hash;
  engine.state().retries = kPinRetries;
  engine.save();
  return refuse(st::kOk);
}

// A fresh token for single-shot use; an open session loses its UV credential.
Digest issueToken(Engine &engine) {
  Digest token{};
  randomBytes(token);
  engine.uvToken = token;
  if (engine.session) {
    engine.session->uvValid = false;
  }
  return token;
}

Reply pinRefused(Engine &engine, std::uint8_t status) {
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, status).uint(wire::rep::uv_authenticate::kRetries, engine.state().retries);
  return answer(map);
}

}  // namespace

const Agreement &requireAgreement(Engine &engine, bool forUpdate) {
  if (!engine.agreement || engine.agreement->forUpdate != forUpdate) {
    throw Refusal{st::kInvalidParam};
  }
  return *engine.agreement;
}

Digest sharedSecret(const Agreement &agreement, std::span<const std::uint8_t> hostPub) {
  auto secret = agreement.key.agree(hostPub);
  if (!secret) {
    throw Refusal{st::kInvalidParam};
  }
  return *secret;
}

Digest channelKey(const Agreement &agreement, std::span<const std::uint8_t> hostPub) {
  Digest secret = sharedSecret(agreement, hostPub);
  Digest key = hkdfZeroSalt(secret, kChannelInfo);
  return key;
}

std::uint8_t verifyPin(Engine &engine, std::span<const std::uint8_t> pinHash) {
  PersistentState &state = engine.state();
  if (!state.pinHash) {
    return st::kUvNotSet;
  }
  if (state.retries == 0) {
    return st::kUvLocked;
  }
  if (sameBytes(*state.pinHash, pinHash)) {
    if (state.retries != kPinRetries) {
      state.retries = kPinRetries;
      engine.save();
    }
    return st::kOk;
  }
  --state.retries;
  engine.save();
  return state.retries == 0 ? st::kUvLocked : st::kUvRequired;
}

Reply authSetup(Engine &engine, const Req &request) {
  namespace in = wire::req::auth_setup;
  if (request.has(in::kPinHash)) {
    auto pinHash = request.bytes(in::kPinHash, 32);
    if (engine.state().pinHash) {
      throw Refusal{st::kUvAlreadySet};
    }
    return setPin(engine, pinHash);
  }
  auto hostPub = request.bytes(in::kHostPub, 65);
  auto iv = request.bytes(in::kIv, 16);
  auto encrypted = request.bytes(in::kPinHashEnc, 32);
  if (engine.state().pinHash) {
    throw Refusal{st::kUvAlreadySet};
  }
  Digest key = channelKey(requireAgreement(engine, false), hostPub);
  Bytes pinHash = aesCbc(false, key, iv, encrypted);
  engine.agreement.reset();
  return setPin(engine, pinHash);
}

Reply authUpdate(Engine &engine, const Req &request) {
  namespace in = wire::req::auth_update;
  auto mac = request.bytes(in::kTokenMac, 32);
  if (!request.has(in::kHostPub)) {
    auto pinHash = request.bytes(in::kPinHash, 32);
    engine.requireTokenMac(mac, sub::kAuthUpdate);
    return setPin(engine, pinHash);
  }
  auto hostPub = request.bytes(in::kHostPub, 65);
  auto iv = request.bytes(in::kIv, 16);
  auto encrypted = request.bytes(in::kPinHashEnc, 32);
  engine.requireTokenMac(mac, sub::kAuthUpdate);
  Digest key = channelKey(requireAgreement(engine, true), hostPub);
  Bytes pinHash = aesCbc(false, key, iv, encrypted);
  engine.agreement.reset();
  return setPin(engine, pinHash);
}

Reply uvAuthenticate(Engine &engine, const Req &request) {
  namespace in = wire::req::uv_authenticate;
  namespace out = wire::rep::uv_authenticate;
  if (request.has(in::kLabel) || request.has(in::kRequestMac)) {
    return openSession(engine, request);
  }
  if (request.has(in::kPinHash)) {
    auto pinHash = request.bytes(in::kPinHash, 32);
    engine.agreement.reset();
    if (std::uint8_t status = verifyPin(engine, pinHash); status != st::kOk) {
      return pinRefused(engine, status);
    }
    Digest token = issueToken(engine);
    cbor::MapWriter map;
    map.uint(wire::rep::common::kStatus, st::kOk).bytes(out::kToken, token).uint(out::kRetries, engine.state().retries);
    return answer(map);
  }
  auto hostPub = request.bytes(in::kHostPub, 65);
  auto iv = request.bytes(in::kIv, 16);
  auto encrypted = request.bytes(in::kPinHashEnc, 32);
  const Agreement &agreement = requireAgreement(engine, false);
  Digest key = channelKey(agreement, hostPub);
  Bytes pinHash = aesCbc(false, key, iv, encrypted);
  if (std::uint8_t status = verifyPin(engine, pinHash); status != st::kOk) {
    engine.agreement.reset();
    return pinRefused(engine, status);
  }
  engine.agreement->forUpdate = true;  // kept for an AUTH_UPDATE that follows
  Digest token = issueToken(engine);
  std::array<std::uint8_t, 16> tokenIv{};
  randomBytes(tokenIv);
  Bytes tokenEnc = aesCbc(true, key, tokenIv, token);
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(out::kRetries, engine.state().retries)
      .bytes(out::kTokenIv, tokenIv)
      .bytes(out::kTokenEnc, tokenEnc);
  return answer(map);
}

Reply getKeyAgreement(Engine &engine, const Req &) {
  engine.agreement = Agreement{EcKey::generate(), false};
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk).bytes(wire::rep::get_key_agreement::kPublicKey, engine.agreement->key.publicKey());
  return answer(map);
}

}  // namespace hexra::sim::tolk
