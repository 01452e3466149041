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
constexpr std::uint32_t kUserInfoMinVersion = 0x000400;
constexpr std::size_t kUserInfoLen = 192;
constexpr std::size_t kNonceMax = 64;
constexpr std::uint8_t kCounterDik = 1;
constexpr std::uint8_t kCounterAsk = 2;

AppKey &existingKey(Engine &engine, const std::string &label) {
  auto slot = engine.findKey(label);
  if (!slot) {
    throw Refusal{st::kAskNotFound};
  }
  return *engine.state().keys[*slot];
}

Reply signatureReply(const Signature &sig, std::optional<std::uint32_t> counter) {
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

Reply generate(Engine &engine, const std::string &label,
               std::optional<std::span<const std::uint8_t>> userInfo) {
  PersistentState &state = engine.state();
  if (engine.findKey(label)) {
    throw Refusal{st::kAskExists};
  }
  auto free = std::find_if(state.keys.begin(), state.keys.end(), [](const auto &k) { return !k.has_value(); });
  if (free == state.keys.end()) {
    throw Refusal{st::kStorageFull};
  }
  EcKey key = EcKey::generate();
  AppKey record;
  record.label = label;
  record.privateDer = key.toDer();
  record.publicKey = key.publicKey();
  record.generation = state.generations + 1;
  record.certificate = makeKeyCertificate(engine, record, userInfo);
  state.generations = record.generation;
  *free = std::move(record);
  engine.save();
  return refuse(st::kOk);
}

}  // namespace

Reply askManage(Engine &engine, const Req &request) {
  namespace in = wire::req::ask_manage;
  auto mac = request.bytes(in::kTokenMac, 32);
  std::string label = request.label(in::kLabel);
  auto action = request.uint(in::kAction, 0xFF);
  auto keyType = request.uint(in::kKeyType, 0xFF);
  std::optional<std::span<const std::uint8_t>> userInfo;
  if (engine.profile().tolkVersion >= kUserInfoMinVersion) {
    userInfo = request.optBytes(in::kUserInfo, kUserInfoLen, kUserInfoLen);
  }
  if (action < kActGenerate || action > kActEnable || (action == kActGenerate && keyType != kKeyEcdsaP256)) {
    throw Refusal{st::kInvalidParam};
  }
  engine.requireTokenMac(mac, sub::kAskManage);
  if (action == kActGenerate) {
    return generate(engine, label, userInfo);
  }
  AppKey &key = existingKey(engine, label);
  if (action == kActDelete) {
    auto slot = engine.findKey(label);
    engine.state().keys[*slot].reset();
    if (engine.session && engine.session->label == label) {
      engine.session.reset();
    }
  } else {
    key.enabled = action == kActEnable;
  }
  engine.save();
  return refuse(st::kOk);
}

Reply askList(Engine &engine, const Req &) {
  cbor::Writer labels;
  std::size_t count = 0;
  for (const auto &key : engine.state().keys) {
    count += key ? 1u : 0u;
  }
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

Reply askGetInfo(Engine &engine, const Req &request) {
  const AppKey &key = existingKey(engine, request.label(wire::req::ask_get_info::kLabel));
  cbor::MapWriter map;
  namespace out = wire::rep::ask_get_info;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .text(out::kLabel, key.label)
      .uint(out::kStatus, key.enabled ? 1 : 2)
      .uint(out::kKeyType, kKeyEcdsaP256)
      .uint(out::kSignCounter, key.signCounter)
      .uint(out::kGenCounter, key.generation);
  return answer(map);
}

Reply askAttestation(Engine &engine, const Req &request) {
  std::string label = request.label(wire::req::ask_attestation::kLabel);
  auto nonce = request.bytesUpTo(wire::req::ask_attestation::kNonce, 1, kNonceMax);
  const AppKey &key = existingKey(engine, label);
  auto ecKey = EcKey::fromDer(key.privateDer);
  if (!ecKey) {
    throw std::runtime_error("unusable application key in the state");
  }
  auto tag = asBytes("TOLK-AA1");
  Bytes message(tag.begin(), tag.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  return signatureReply(ecKey->sign(message), std::nullopt);
}

Reply dikAttestation(Engine &engine, const Req &request) {
  auto nonce = request.bytesUpTo(wire::req::dik_attestation::kNonce, 1, kNonceMax);
  std::uint32_t counter = engine.state().dikCounter + 1;
  auto tag = asBytes("TOLK-DA1");
  Bytes message(tag.begin(), tag.end());
  for (int shift = 24; shift >= 0; shift -= 8) {
    message.push_back(static_cast<std::uint8_t>(counter >> shift));
  }
  message.insert(message.end(), nonce.begin(), nonce.end());
  Signature sig = engine.dik().sign(message);
  engine.state().dikCounter = counter;
  engine.save();
  return signatureReply(sig, counter);
}

Reply getCounter(Engine &engine, const Req &request) {
  auto selector = request.uint(wire::req::get_counter::kSelector, 0xFF);
  std::uint32_t value = 0;
  if (selector == kCounterDik) {
    value = engine.state().dikCounter;
  } else if (selector == kCounterAsk) {
    value = existingKey(engine, request.label(wire::req::get_counter::kLabel)).signCounter;
  } else {
    throw Refusal{st::kInvalidParam};
  }
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk).uint(wire::rep::get_counter::kValue, value);
  return answer(map);
}

Reply dikPubkeyRead(Engine &engine, const Req &) {
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk).bytes(wire::rep::dik_pubkey_read::kPublicKey, engine.dik().publicKey());
  return answer(map);
}

}  // namespace hexra::sim::tolk
