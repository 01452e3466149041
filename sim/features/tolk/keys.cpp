// Application keys: management, listing, information, attestations,
// counters and the DIK public key.
//
// Attestation messages (ECDSA P-256/SHA-256, raw r||s in reply keys 1 and 2):
//   by the application key: "TOLK-AA1" || nonce
//   by the DIK:             "TOLK-DA1" || counter (4 bytes, big-endian) || nonce
// where the counter is the DIK counter after this attestation raised it; it
// also goes back under reply key 3.
#include <algorithm>
#include <stdexcept>

#include "features/tolk/handlers.h"

namespace hexra::sim::tolk {

namespace {

constexpr std::uint8_t kActGenerate = 1;
constexpr std::uint8_t kActDelete = 2;
constexpr std::uint8_t kActDisable = 3;
constexpr std::uint8_t kActEnable = 4;
constexpr std::uint64_t kKeyEcdsaP256 = 1;
// Compared as a plain number with the profile's tolk_version in ask_manage. A profile at exactly
// this value already has the user information field read.
constexpr std::uint32_t kUserInfoMinVersion = 0x000400;
constexpr std::size_t kUserInfoLen = 192;
constexpr std::size_t kNonceMax = 64;
constexpr std::uint8_t kCounterDik = 1;
constexpr std::uint8_t kCounterAsk = 2;

// Returns a reference into the engine's own slot, not a copy, so changes made through it are
// changes to the persistent state. It holds until that slot is reset. A disabled key is found like
// an enabled one.
AppKey &existing_key(Engine &engine, const std::string &label) {
  auto slot = engine.find_key(label);
  if (!slot) {
    throw Refusal{st::kAskNotFound};
  }
  return *engine.state().keys[*slot];
}

// The first 32 bytes of the signature go out as r and the rest as s. With no counter given, its
// reply key is left out altogether instead of being sent as 0.
Reply signature_reply(const Signature &sig, std::optional<std::uint32_t> counter) {
  cbor::MapWriter map;
  // Both attestations answer r and s under the same keys; the DIK's adds its counter.
  map.uint(wire::rep::common::kStatus, st::kOk)
      .bytes(wire::rep::ask_attestation::kR, std::span(sig).first(32))
      .bytes(wire::rep::ask_attestation::kS, std::span(sig).subspan(32));
  if (counter) {
    map.uint(wire::rep::dik_attestation::kCounter, *counter);
  }
  return answer(map);
}

// The label is checked before the search for a free slot, so a duplicate label answers kAskExists
// even when every slot is taken. The state stays untouched until the certificate has been made; a
// throw before then leaves both the slot and the generation count as they were.
Reply generate(Engine &engine, const std::string &label,
               std::optional<std::span<const std::uint8_t>> user_info) {
  PersistentState &state = engine.state();
  if (engine.find_key(label)) {
    throw Refusal{st::kAskExists};
  }
  auto free = std::find_if(state.keys.begin(), state.keys.end(),
                           [](const auto &k) { return !k.has_value(); });
  if (free == state.keys.end()) {
    throw Refusal{st::kStorageFull};
  }
  EcKey key = EcKey::generate();
  AppKey record;
  record.label = label;
  record.private_der = key.to_der();
  record.public_key = key.public_key();
  // Numbers run across all slots: with generations at 4 the new key gets 5. Deleting a key does
  // not lower the count, so a number is not handed out again until Engine::initialise sets it back
  // to 0.
  record.generation = state.generations + 1;
  record.certificate = make_key_certificate(engine, record, user_info);
  state.generations = record.generation;
  *free = std::move(record);
  // The distance from the first slot is the index, so the third slot gives 2. Dropping the decoded
  // key there keeps the cache in step with the new record.
  engine.forget_key(static_cast<std::size_t>(free - state.keys.begin()));
  engine.save();
  // With kOk, refuse builds a plain success reply that holds nothing but the status.
  return refuse(st::kOk);
}

}  // namespace

// All fields are read and checked before the token MAC, so a malformed request gets kInvalidParam
// whatever the token. The key type must be present for each action, although its value matters
// only when generating.
Reply ask_manage(Engine &engine, const Req &request) {
  namespace in = wire::req::ask_manage;
  auto mac = request.bytes(in::kTokenMac, 32);
  std::string label = request.label(in::kLabel);
  auto action = request.uint(in::kAction, 0xFF);
  auto key_type = request.uint(in::kKeyType, 0xFF);
  std::optional<std::span<const std::uint8_t>> user_info;
  // Below the minimum version the field is not looked at, so even one of the wrong size causes no
  // refusal. From that version on it may be absent, but if present it must be exactly kUserInfoLen
  // bytes.
  if (engine.profile().tolk_version >= kUserInfoMinVersion) {
    user_info = request.opt_bytes(in::kUserInfo, kUserInfoLen, kUserInfoLen);
  }
  if (action < kActGenerate || action > kActEnable ||
      (action == kActGenerate && key_type != kKeyEcdsaP256)) {
    throw Refusal{st::kInvalidParam};
  }
  engine.require_token_mac(mac, sub::kAskManage);
  if (action == kActGenerate) {
    return generate(engine, label, user_info);
  }
  AppKey &key = existing_key(engine, label);
  if (action == kActDelete) {
    // existing_key has already refused an unknown label, so the slot is known to hold a value. The
    // reset destroys the record that key refers to; key must not be used after it.
    auto slot = engine.find_key(label);
    engine.state().keys[*slot].reset();
    engine.forget_key(*slot);
    // A session finds its key by label. Left open, it would name a key that is gone, or a later
    // one generated under the same label.
    if (engine.session && engine.session->label == label) {
      engine.session.reset();
    }
  } else {
    key.enabled = action != kActDisable;
  }
  engine.save();
  return refuse(st::kOk);
}

Reply ask_list(Engine &engine, const Req &) {
  cbor::Writer labels;
  std::size_t count = 0;
  for (const auto &key : engine.state().keys) {
    count += key ? 1u : 0u;
  }
  // A CBOR array header carries the element count ahead of the elements, which is why the slots
  // are walked twice. Both loops must skip the same slots: keys in slots 0 and 2 give a count of 2
  // and two labels, in slot order.
  labels.array(count);
  for (const auto &key : engine.state().keys) {
    if (key) {
      labels.text(key->label);
    }
  }
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk).raw(wire::rep::ask_list::kLabels, labels.out());
  return answer(map);
}

// Two statuses go out: the command's own, and the key's under out::kStatus, where 1 is enabled and
// 2 is disabled.
Reply ask_get_info(Engine &engine, const Req &request) {
  const AppKey &key = existing_key(engine, request.label(wire::req::ask_get_info::kLabel));
  cbor::MapWriter map;
  namespace out = wire::rep::ask_get_info;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .text(out::kLabel, key.label)
      .uint(out::kStatus, key.enabled ? 1 : 2)
      .uint(out::kKeyType, kKeyEcdsaP256)
      .uint(out::kSignCounter, key.sign_counter)
      .uint(out::kGenCounter, key.generation);
  return answer(map);
}

Reply ask_attestation(Engine &engine, const Req &request) {
  std::string label = request.label(wire::req::ask_attestation::kLabel);
  auto nonce = request.bytes_up_to(wire::req::ask_attestation::kNonce, 1, kNonceMax);
  // This must stay a reference, because Engine::private_key recognises the key by its address in
  // the state; a copy would make it throw std::logic_error.
  const AppKey &key = existing_key(engine, label);
  const EcKey &ec_key = engine.private_key(key);
  auto tag = as_bytes("TOLK-AA1");
  Bytes message(tag.begin(), tag.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  return signature_reply(ec_key.sign(message), std::nullopt);
}

Reply dik_attestation(Engine &engine, const Req &request) {
  auto nonce = request.bytes_up_to(wire::req::dik_attestation::kNonce, 1, kNonceMax);
  std::uint32_t counter = engine.state().dik_counter + 1;
  auto tag = as_bytes("TOLK-DA1");
  Bytes message(tag.begin(), tag.end());
  // Appends the high byte first: a stored counter of 258 makes counter 259, which is 0x0103, so
  // the bytes are 00 00 01 03.
  for (int shift = 24; shift >= 0; shift -= 8) {
    message.push_back(static_cast<std::uint8_t>(counter >> shift));
  }
  message.insert(message.end(), nonce.begin(), nonce.end());
  Signature sig = engine.dik().sign(message);
  // The raised counter is stored only once signing has succeeded, and saved before the reply is
  // built, so a counter value that has gone out is already in the state file.
  engine.state().dik_counter = counter;
  engine.save();
  return signature_reply(sig, counter);
}

Reply get_counter(Engine &engine, const Req &request) {
  auto selector = request.uint(wire::req::get_counter::kSelector, 0xFF);
  std::uint32_t value = 0;
  if (selector == kCounterDik) {
    value = engine.state().dik_counter;
  } else if (selector == kCounterAsk) {
    // The label is read in this branch only, so a request for the DIK counter needs none.
    value = existing_key(engine, request.label(wire::req::get_counter::kLabel)).sign_counter;
  } else {
    throw Refusal{st::kInvalidParam};
  }
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk).uint(wire::rep::get_counter::kValue, value);
  return answer(map);
}

Reply dik_pubkey_read(Engine &engine, const Req &) {
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .bytes(wire::rep::dik_pubkey_read::kPublicKey, engine.dik().public_key());
  return answer(map);
}

}  // namespace hexra::sim::tolk
