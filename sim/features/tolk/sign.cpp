// ASK_SIGN: a single-shot signature under the token MAC, or a signature in a
// signing session (request keys 5 session id and 6 sequence). The key signs
// the evidence v3 record (evidence.h) with ECDSA P-256/SHA-256.
//
// Presence: a single-shot signature and every signature of a DIRECT session
// wait for the button; a CACHED session waits only when the last press is
// older than its UP window; a NONE session never waits. A wait is answered
// later (PresenceWait) and ends with USER_ACTION_TIMEOUT after the device's
// button timeout; the request is checked again when the press comes.
#include <stdexcept>

#include "features/tolk/evidence.h"
#include "features/tolk/handlers.h"

namespace hexra::sim::tolk {

namespace {

constexpr std::uint8_t kPolicyDirect = 1;
constexpr std::uint8_t kPolicyCached = 2;
constexpr std::size_t kPayloadInfoMax = 64;

Reply signRequest(Engine &engine, const Req &request, bool pressed);

class PresenceWait : public PendingReply {
 public:
  PresenceWait(Engine &engine, std::span<const std::uint8_t> payload)
      : engine_(engine), payload_(payload.begin(), payload.end()), deadline_(Clock::now() + engine.buttonTimeout()) {}

  std::optional<Reply> poll(Clock::time_point now) override {
    if (engine_.takePress()) {
      return runCommand(engine_, pressedSign, payload_);
    }
    if (now >= deadline_) {
      return refuse(st::kUserActionTimeout);
    }
    return std::nullopt;
  }
  Clock::time_point deadline() const override { return deadline_; }

 private:
  static Reply pressedSign(Engine &engine, const Req &request) { return signRequest(engine, request, true); }

  Engine &engine_;
  Bytes payload_;
  Clock::time_point deadline_;
};

AppKey &usableKey(Engine &engine, const std::string &label) {
  auto slot = engine.findKey(label);
  if (!slot) {
    throw Refusal{st::kAskNotFound};
  }
  AppKey &key = *engine.state().keys[*slot];
  if (!key.enabled) {
    throw Refusal{st::kAskDisabled};
  }
  return key;
}

// Checks a session request; fills what the evidence says about the session.
SignSession &checkSession(Engine &engine, const Req &request, const std::string &label,
                          std::span<const std::uint8_t> payloadHash,
                          std::span<const std::uint8_t> payloadInfo, evidence::Fields &fields) {
  auto mac = request.bytes(wire::req::ask_sign::kMac, 32);
  auto id = request.bytes(wire::req::ask_sign::kSessionId, 16);
  auto sequence = request.uint(wire::req::ask_sign::kSequence, 0xFFFFFFFF);
  if (!engine.session || !sameBytes(engine.session->id, id)) {
    throw Refusal{st::kSessionExpired};
  }
  SignSession &session = *engine.session;
  if (!session.uvValid) {
    throw Refusal{st::kUvRequired};
  }
  cbor::Writer signedRequest;
  signedRequest.array(7).text("TOLK-UV1").bytes(id).uint(sequence).uint(sub::kAskSign).text(label);
  signedRequest.bytes(payloadHash).bytes(sha256(payloadInfo));
  if (!sameBytes(hmacSha256(session.token, signedRequest.out()), mac)) {
    throw Refusal{st::kRequestHmac};
  }
  if (label != session.label) {
    throw Refusal{st::kInvalidParam};
  }
  std::uint64_t age = engine.nowMs() - session.verifiedAtMs;
  if (age > session.uvWindowMs) {
    throw Refusal{st::kSessionExpired};
  }
  if (sequence != session.nextSequence) {
    throw Refusal{st::kSessionSequence};
  }
  fields.sessionId = session.id;
  fields.sequence = session.nextSequence;
  fields.uvAgeMs = static_cast<std::uint32_t>(age);
  fields.uvWindowMs = session.uvWindowMs;
  fields.upPolicy = session.upPolicy;
  return session;
}

// Presence of a session signature: true when the button must be pressed now.
bool sessionNeedsPress(const Engine &engine, const SignSession &session, evidence::Fields &fields) {
  fields.authMode = evidence::kUvSession;
  if (session.upPolicy == kPolicyDirect) {
    return true;
  }
  if (session.upPolicy == kPolicyCached) {
    fields.upWindowMs = session.upWindowMs;
    std::uint64_t now = engine.nowMs();
    if (session.pressSeen && now - session.pressAtMs <= session.upWindowMs) {
      fields.authMode |= evidence::kUpCached;
      fields.upAgeMs = static_cast<std::uint32_t>(now - session.pressAtMs);
      return false;
    }
    return true;
  }
  fields.authMode |= evidence::kUpNone;
  fields.upAgeMs = evidence::kAgeNotApplicable;
  return false;
}

// After a signature: the next sequence, and the press a cached policy keeps.
void advanceSession(const Engine &engine, SignSession &session, bool pressedNow) {
  ++session.nextSequence;
  if (pressedNow && session.upPolicy == kPolicyCached) {
    session.pressSeen = true;
    session.pressAtMs = engine.nowMs();
  }
}

Reply signRequest(Engine &engine, const Req &request, bool pressed) {
  namespace in = wire::req::ask_sign;
  std::string label = request.label(in::kLabel);
  auto payloadHash = request.bytes(in::kPayloadHash, 32);
  auto payloadInfo = request.optBytes(in::kPayloadInfo, 0, kPayloadInfoMax).value_or(std::span<const std::uint8_t>{});
  evidence::Fields fields;
  SignSession *session = nullptr;
  bool needsPress = true;
  if (request.has(in::kSessionId) || request.has(in::kSequence)) {
    session = &checkSession(engine, request, label, payloadHash, payloadInfo, fields);
    needsPress = sessionNeedsPress(engine, *session, fields);
  } else {
    engine.requireTokenMac(request.bytes(in::kMac, 32), sub::kAskSign);
    fields.authMode = evidence::kUvDirect;
    fields.upPolicy = kPolicyDirect;
  }
  AppKey &key = usableKey(engine, label);
  if (needsPress && !pressed && !engine.takePress()) {
    return Reply{0, {}, std::make_shared<PresenceWait>(engine, request.raw())};
  }
  if (needsPress) {
    fields.authMode |= evidence::kUpDirect;
    fields.upAgeMs = 0;
  }

  auto ecKey = EcKey::fromDer(key.privateDer);
  if (!ecKey) {
    throw std::runtime_error("unusable application key in the state");
  }
  fields.signCounter = key.signCounter + 1;
  fields.askPubHash = sha256(key.publicKey);
  std::copy(payloadHash.begin(), payloadHash.end(), fields.payloadHash.begin());
  fields.payloadInfo = payloadInfo;
  Bytes record = evidence::build(fields);
  Signature sig = ecKey->sign(record);

  key.signCounter = fields.signCounter;
  engine.save();
  if (session != nullptr) {
    advanceSession(engine, *session, needsPress);
  }
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .bytes(wire::rep::ask_sign::kEvidence, record)
      .bytes(wire::rep::ask_sign::kR, std::span(sig).first(32))
      .bytes(wire::rep::ask_sign::kS, std::span(sig).subspan(32));
  return answer(map);
}

}  // namespace

Reply askSign(Engine &engine, const Req &request) { return signRequest(engine, request, false); }

}  // namespace hexra::sim::tolk
