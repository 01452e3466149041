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

Reply sign_request(Engine &engine, const Req &request, bool pressed);

class PresenceWait : public PendingReply {
 public:
  PresenceWait(Engine &engine, std::span<const std::uint8_t> payload)
      : engine_(engine),
        payload_(payload.begin(), payload.end()),
        deadline_(Clock::now() + engine.button_timeout()) {}

  std::optional<Reply> poll(Clock::time_point now) override {
    if (engine_.take_press()) {
      return run_command(engine_, pressed_sign, payload_);
    }
    if (now >= deadline_) {
      return refuse(st::kUserActionTimeout);
    }
    return std::nullopt;
  }
  Clock::time_point deadline() const override { return deadline_; }

 private:
  static Reply pressed_sign(Engine &engine, const Req &request) {
    return sign_request(engine, request, true);
  }

  Engine &engine_;
  Bytes payload_;
  Clock::time_point deadline_;
};

AppKey &usable_key(Engine &engine, const std::string &label) {
  auto slot = engine.find_key(label);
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
SignSession &check_session(Engine &engine, const Req &request, const std::string &label,
                           std::span<const std::uint8_t> payload_hash,
                           std::span<const std::uint8_t> payload_info, evidence::Fields &fields) {
  auto mac = request.bytes(wire::req::ask_sign::kMac, 32);
  auto id = request.bytes(wire::req::ask_sign::kSessionId, 16);
  auto sequence = request.uint(wire::req::ask_sign::kSequence, 0xFFFFFFFF);
  if (!engine.session || !same_bytes(engine.session->id, id)) {
    throw Refusal{st::kSessionExpired};
  }
  SignSession &session = *engine.session;
  if (!session.uv_valid) {
    throw Refusal{st::kUvRequired};
  }
  cbor::Writer signed_request;
  signed_request.array(7).text("TOLK-UV1").bytes(id).uint(sequence).uint(sub::kAskSign).text(label);
  signed_request.bytes(payload_hash).bytes(sha256(payload_info));
  if (!same_bytes(hmac_sha256(session.token, signed_request.out()), mac)) {
    throw Refusal{st::kRequestHmac};
  }
  if (label != session.label) {
    throw Refusal{st::kInvalidParam};
  }
  std::uint64_t age = engine.now_ms() - session.verified_at_ms;
  if (age > session.uv_window_ms) {
    throw Refusal{st::kSessionExpired};
  }
  if (sequence != session.next_sequence) {
    throw Refusal{st::kSessionSequence};
  }
  fields.session_id = session.id;
  fields.sequence = session.next_sequence;
  fields.uv_age_ms = static_cast<std::uint32_t>(age);
  fields.uv_window_ms = session.uv_window_ms;
  fields.up_policy = session.up_policy;
  return session;
}

// Presence of a session signature: true when the button must be pressed now.
bool session_needs_press(const Engine &engine, const SignSession &session,
                         evidence::Fields &fields) {
  fields.auth_mode = evidence::kUvSession;
  if (session.up_policy == kPolicyDirect) {
    return true;
  }
  if (session.up_policy == kPolicyCached) {
    fields.up_window_ms = session.up_window_ms;
    std::uint64_t now = engine.now_ms();
    if (session.press_seen && now - session.press_at_ms <= session.up_window_ms) {
      fields.auth_mode |= evidence::kUpCached;
      fields.up_age_ms = static_cast<std::uint32_t>(now - session.press_at_ms);
      return false;
    }
    return true;
  }
  fields.auth_mode |= evidence::kUpNone;
  fields.up_age_ms = evidence::kAgeNotApplicable;
  return false;
}

// After a signature: the next sequence, and the press a cached policy keeps.
void advance_session(const Engine &engine, SignSession &session, bool pressed_now) {
  ++session.next_sequence;
  if (pressed_now && session.up_policy == kPolicyCached) {
    session.press_seen = true;
    session.press_at_ms = engine.now_ms();
  }
}

Reply sign_request(Engine &engine, const Req &request, bool pressed) {
  namespace in = wire::req::ask_sign;
  std::string label = request.label(in::kLabel);
  auto payload_hash = request.bytes(in::kPayloadHash, 32);
  auto payload_info = request.opt_bytes(in::kPayloadInfo, 0, kPayloadInfoMax)
                          .value_or(std::span<const std::uint8_t>{});
  evidence::Fields fields;
  SignSession *session = nullptr;
  bool needs_press = true;
  if (request.has(in::kSessionId) || request.has(in::kSequence)) {
    session = &check_session(engine, request, label, payload_hash, payload_info, fields);
    needs_press = session_needs_press(engine, *session, fields);
  } else {
    engine.require_token_mac(request.bytes(in::kMac, 32), sub::kAskSign);
    fields.auth_mode = evidence::kUvDirect;
    fields.up_policy = kPolicyDirect;
  }
  AppKey &key = usable_key(engine, label);
  if (needs_press && !pressed && !engine.take_press()) {
    return Reply{0, {}, std::make_shared<PresenceWait>(engine, request.raw())};
  }
  if (needs_press) {
    fields.auth_mode |= evidence::kUpDirect;
    fields.up_age_ms = 0;
  }

  const EcKey &ec_key = engine.private_key(key);
  fields.sign_counter = key.sign_counter + 1;
  fields.ask_pub_hash = sha256(key.public_key);
  std::copy(payload_hash.begin(), payload_hash.end(), fields.payload_hash.begin());
  fields.payload_info = payload_info;
  Bytes record = evidence::build(fields);
  Signature sig = ec_key.sign(record);

  key.sign_counter = fields.sign_counter;
  engine.save();
  if (session != nullptr) {
    advance_session(engine, *session, needs_press);
  }
  cbor::MapWriter map;
  map.uint(wire::rep::common::kStatus, st::kOk)
      .bytes(wire::rep::ask_sign::kEvidence, record)
      .bytes(wire::rep::ask_sign::kR, std::span(sig).first(32))
      .bytes(wire::rep::ask_sign::kS, std::span(sig).subspan(32));
  return answer(map);
}

}  // namespace

Reply ask_sign(Engine &engine, const Req &request) { return sign_request(engine, request, false); }

}  // namespace hexra::sim::tolk
