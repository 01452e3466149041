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

// Common end of set-up and change: stores the hash, restores the full retry count and saves both
// together. The hash must not exceed the 32 bytes of a Digest, since the copy has no bound of its
// own.
Reply set_pin(Engine &engine, std::span<const std::uint8_t> pin_hash) {
  Digest hash{};
  std::copy(pin_hash.begin(), pin_hash.end(), hash.begin());
  engine.state().pin_hash = hash;
  engine.state().retries = kPinRetries;
  engine.save();
  return refuse(st::kOk);
}

// A fresh token for single-shot use; an open session loses its UV credential.
Digest issue_token(Engine &engine) {
  Digest token{};
  random_bytes(token);
  engine.uv_token = token;
  if (engine.session) {
    // The session object stays, but check_session in sign.cpp answers its next signature with
    // UV_REQUIRED.
    engine.session->uv_valid = false;
  }
  return token;
}

// Sends the retry count along with the status, read after verify_pin has already taken the failed
// attempt off.
Reply pin_refused(Engine &engine, std::uint8_t status) {
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, status)
      .uint(wire::rep::uv_authenticate::kRetries, engine.state().retries);
  return answer(map);
}

}  // namespace

// Returns a reference into engine.agreement without consuming it. Callers must finish with it
// before they reset the agreement.
const Agreement &require_agreement(Engine &engine, bool for_update) {
  if (!engine.agreement || engine.agreement->for_update != for_update) {
    throw Refusal{st::kInvalidParam};
  }
  return *engine.agreement;
}

Digest shared_secret(const Agreement &agreement, std::span<const std::uint8_t> host_pub) {
  auto secret = agreement.key.agree(host_pub);
  if (!secret) {
    throw Refusal{st::kInvalidParam};
  }
  return *secret;
}

Digest channel_key(Engine &engine, const Agreement &agreement,
                   std::span<const std::uint8_t> host_pub) {
  Digest secret = shared_secret(agreement, host_pub);
  Digest key = hkdf_zero_salt(secret, kChannelInfo);
  // Keeps the secret and derived key of the latest channel in the engine, replacing those of the
  // one before.
  engine.last_channel = Engine::ChannelKeys{secret, {{"aes", key}}};
  return key;
}

// The order of the tests matters: at zero retries even the right PIN is refused, and the counter
// can't wrap below zero. A wrong PIN at 8 leaves 7 and gives UV_REQUIRED; at 1 it leaves 0 and
// gives UV_LOCKED.
std::uint8_t verify_pin(Engine &engine, std::span<const std::uint8_t> pin_hash) {
  PersistentState &state = engine.state();
  if (!state.pin_hash) {
    return st::kUvNotSet;
  }
  if (state.retries == 0) {
    return st::kUvLocked;
  }
  if (same_bytes(*state.pin_hash, pin_hash)) {
    // Saves only when the count changes, so repeated correct PINs cause no writes.
    if (state.retries != kPinRetries) {
      state.retries = kPinRetries;
      engine.save();
    }
    return st::kOk;
  }
  --state.retries;
  // Saved before the reply goes out, so that a restart doesn't give the attempt back.
  engine.save();
  return state.retries == 0 ? st::kUvLocked : st::kUvRequired;
}

// Accepts a first PIN hash either plain or encrypted over the channel; a plain hash wins if both
// are present. Both forms refuse once a PIN exists, and the change then has to go through
// auth_update.
Reply auth_setup(Engine &engine, const Req &request) {
  namespace in = wire::req::auth_setup;
  if (request.has(in::kPinHash)) {
    auto pin_hash = request.bytes(in::kPinHash, 32);
    if (engine.state().pin_hash) {
      throw Refusal{st::kUvAlreadySet};
    }
    return set_pin(engine, pin_hash);
  }
  auto host_pub = request.bytes(in::kHostPub, 65);
  auto iv = request.bytes(in::kIv, 16);
  auto encrypted = request.bytes(in::kPinHashEnc, 32);
  if (engine.state().pin_hash) {
    throw Refusal{st::kUvAlreadySet};
  }
  Digest key = channel_key(engine, require_agreement(engine, false), host_pub);
  Bytes pin_hash = aes_cbc(false, key, iv, encrypted);
  // The agreement serves one set-up; another channel needs a new GET_KEY_AGREEMENT.
  engine.agreement.reset();
  return set_pin(engine, pin_hash);
}

// Replaces the PIN hash under a token MAC, which is checked before the agreement is touched or
// anything is stored. Here the host key, not the plain hash, selects the encrypted form.
Reply auth_update(Engine &engine, const Req &request) {
  namespace in = wire::req::auth_update;
  auto mac = request.bytes(in::kTokenMac, 32);
  if (!request.has(in::kHostPub)) {
    auto pin_hash = request.bytes(in::kPinHash, 32);
    engine.require_token_mac(mac, sub::kAuthUpdate);
    return set_pin(engine, pin_hash);
  }
  auto host_pub = request.bytes(in::kHostPub, 65);
  auto iv = request.bytes(in::kIv, 16);
  auto encrypted = request.bytes(in::kPinHashEnc, 32);
  engine.require_token_mac(mac, sub::kAuthUpdate);
  // Passing true accepts only an agreement that uv_authenticate has marked after a successful
  // encrypted verification; one fresh from GET_KEY_AGREEMENT gives INVALID_PARAM.
  Digest key = channel_key(engine, require_agreement(engine, true), host_pub);
  Bytes pin_hash = aes_cbc(false, key, iv, encrypted);
  engine.agreement.reset();
  return set_pin(engine, pin_hash);
}

Reply uv_authenticate(Engine &engine, const Req &request) {
  namespace in = wire::req::uv_authenticate;
  namespace out = wire::rep::uv_authenticate;
  // Either field is enough to choose the session path, so a session request lacking one of them
  // isn't taken for a single-shot verification.
  if (request.has(in::kLabel) || request.has(in::kRequestMac)) {
    return open_session(engine, request);
  }
  if (request.has(in::kPinHash)) {
    auto pin_hash = request.bytes(in::kPinHash, 32);
    // Dropped before the PIN is checked, so a plain verification, right or wrong, can't be
    // followed by an encrypted AUTH_UPDATE.
    engine.agreement.reset();
    if (std::uint8_t status = verify_pin(engine, pin_hash); status != st::kOk) {
      return pin_refused(engine, status);
    }
    Digest token = issue_token(engine);
    cbor::MapWriter map;
    map.uint(wire::rep::common::kStatus, st::kOk)
        .bytes(out::kToken, token)
        .uint(out::kRetries, engine.state().retries);
    return answer(map);
  }
  auto host_pub = request.bytes(in::kHostPub, 65);
  auto iv = request.bytes(in::kIv, 16);
  auto encrypted = request.bytes(in::kPinHashEnc, 32);
  const Agreement &agreement = require_agreement(engine, false);
  Digest key = channel_key(engine, agreement, host_pub);
  Bytes pin_hash = aes_cbc(false, key, iv, encrypted);
  if (std::uint8_t status = verify_pin(engine, pin_hash); status != st::kOk) {
    // A wrong PIN costs the agreement as well as a retry: the next encrypted attempt must fetch a
    // new device key.
    engine.agreement.reset();
    return pin_refused(engine, status);
  }
  // From here the same key no longer passes for a verification or set-up, as those ask for
  // for_update false.
  engine.agreement->for_update = true;  // kept for an AUTH_UPDATE that follows
  Digest token = issue_token(engine);
  // The channel key already served the host's IV, so the token gets a fresh random one. Its 32
  // bytes fill two AES blocks, which is why no padding is needed.
  std::array<std::uint8_t, 16> token_iv{};
  random_bytes(token_iv);
  Bytes token_enc = aes_cbc(true, key, token_iv, token);
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .uint(out::kRetries, engine.state().retries)
      .bytes(out::kTokenIv, token_iv)
      .bytes(out::kTokenEnc, token_enc);
  return answer(map);
}

// Each call replaces the held agreement, including one kept for AUTH_UPDATE, so a host using an
// earlier public key no longer derives the same secret.
Reply get_key_agreement(Engine &engine, const Req &) {
  engine.agreement = Agreement{EcKey::generate(), false};
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .bytes(wire::rep::get_key_agreement::kPublicKey, engine.agreement->key.public_key());
  return answer(map);
}

}  // namespace hexra::sim::tolk
