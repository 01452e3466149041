// Signing with an application key. Session signing: the request MAC over the
// "TOLK-UV1" array under the session token, the evidence checks against the
// session and the request, and what happens to next_sequence. Single-shot
// signing: the token MAC and the evidence/signature copy. Expected MACs and
// hashes come from OpenSSL; evidence records are laid out in the test.
// The outcomes every command shares (refusal, failed exchange, undecodable
// reply) are checked once for all of them in common_outcomes_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cbor_build.h"
#include "hexra/tolk.h"
#include "scripted_fixture.h"
#include "sign_oracle.h"
#include "test_bytes.h"

namespace {

namespace cb = hexra::tolk_test::cb;
namespace oracle = hexra::tolk_test::oracle;
using Bytes = std::vector<std::uint8_t>;

using hexra::tolk_test::as_bytes;
using hexra::tolk_test::pattern;

// r and s differ, so a signature with its halves swapped fails the comparison with kR followed by
// kS.
const Bytes kR = pattern(32, 0x30);
const Bytes kS = pattern(32, 0x50);

// The reply to a successful signature: status under key 0, evidence under 1, r under 2, s under 3.
// Session and single-shot signing share this layout.
Bytes sign_reply(const Bytes &evidence) {
  return cb::map(
      {{0, cb::u(TOLK_OK)}, {1, cb::bytes(evidence)}, {2, cb::bytes(kR)}, {3, cb::bytes(kS)}});
}

// A caller's evidence buffer of exactly `cap` bytes on the heap, so that a
// write past it is caught by the address sanitizer.
struct ExactBuffer {
  // A capacity of zero still allocates one byte, so the pointer is a real one, while cap keeps the
  // requested value.
  explicit ExactBuffer(std::size_t n) : data(new std::uint8_t[n == 0 ? 1 : n]), cap(n) {}
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t cap;
};

// ---- session signing --------------------------------------------------------

// Members are public: the case tables edit them through a reference.
class SessionSign : public hexra::tolk_test::ScriptedDeviceTest {
 public:
  // Tests with a table or loop call this again at the start of each round. It has to restore every
  // field a round may change and, through the base class, empty the device's request log, since
  // those tests expect to find their own request at index 0.
  void SetUp() override {
    ScriptedDeviceTest::SetUp();
    // Zeroing first also ends the label: only its six characters are copied below, without a
    // terminator.
    std::memset(&session, 0, sizeof session);
    std::memcpy(session.token, token.data(), 32);
    std::memcpy(session.session_id, sid.data(), 16);
    std::memcpy(session.ask_label, label.data(), label.size());
    // Any start but zero would do; zero marks a dead session.
    session.next_sequence = 5;
    session.uv_window_ms = 600000;
    session.up_policy = UP_POLICY_CACHED;
    session.up_window_ms = 30000;
    // Marker values for the outputs: a refused call must leave 0xAAAA and 0x55 in place, which a
    // written zero or status would not.
    evidence_len = 0xAAAA;
    sig.assign(64, 0);
    st = 0x55;
  }

  // An evidence record a device would issue for this session and `seq`.
  oracle::Evidence evidence_for(std::uint32_t seq, const Bytes &info = {}) const {
    oracle::Evidence e;
    // Policy and window are taken from the session as it is now, so use_policy has to be called
    // before this method, not after it.
    e.up_policy = session.up_policy;
    e.up_window_ms = session.up_window_ms;
    switch (session.up_policy) {
      case UP_POLICY_CACHED:
        e.auth_mode = AUTH_UV_SESSION | AUTH_UP_CACHED;
        e.up_age_ms = 500;
        break;
      case UP_POLICY_DIRECT:
        e.auth_mode = AUTH_UV_SESSION | AUTH_UP_DIRECT;
        e.up_age_ms = 0;
        break;
      // Without a presence check there is no age to report, so the field holds the not-applicable
      // marker instead of a number of milliseconds.
      default: e.auth_mode = AUTH_UV_SESSION | AUTH_UP_NONE; e.up_age_ms = AGE_NOT_APPLICABLE;
    }
    e.session_id = sid;
    e.session_sequence = seq;
    // The age has to stay within the window on the next line. An age of 600001 against 600000 is
    // the "inconsistent in itself" case further down.
    e.uv_age_ms = 1000;
    e.uv_window_ms = 600000;
    e.sign_counter = 42;
    e.ask_pub_hash = pattern(32, 0x90);
    e.payload_hash = hash;
    e.payload_info = info;
    return e;
  }

  // Switches the session (and the evidence evidence_for issues) to `policy`.
  void use_policy(std::uint8_t policy) {
    session.up_policy = policy;
    // Only the cached policy has a window; the other two carry zero. SetUp returns the session to
    // the cached policy, so a loop must call SetUp first and this second.
    session.up_window_ms = policy == UP_POLICY_CACHED ? 30000 : 0;
  }

  Bytes expected_request(std::uint32_t seq, const Bytes &info) const {
    // What the MAC covers, in order: a fixed text, session id, sequence number, subcommand, label,
    // payload hash and the SHA-256 of the payload info. The info enters as a hash even when it is
    // empty, in which case it is the hash of zero bytes.
    const Bytes auth =
        cb::array({cb::text("TOLK-UV1"), cb::bytes(sid), cb::u(seq), cb::u(TOLK_SUB_ASK_SIGN),
                   cb::text(label), cb::bytes(hash), cb::bytes(oracle::sha256(info))});
    const Bytes mac = oracle::hmac(token, auth);
    // Empty info drops key 4 from the map altogether; it is not sent as an empty byte string. The
    // MAC has no such gap, so the two maps differ in more than the missing key.
    if (info.empty()) {
      return cb::map({{1, cb::bytes(mac)},
                      {2, cb::text(label)},
                      {3, cb::bytes(hash)},
                      {5, cb::bytes(sid)},
                      {6, cb::u(seq)}});
    }
    return cb::map({{1, cb::bytes(mac)},
                    {2, cb::text(label)},
                    {3, cb::bytes(hash)},
                    {4, cb::bytes(info)},
                    {5, cb::bytes(sid)},
                    {6, cb::u(seq)}});
  }

  vorn_status_t sign(const Bytes &info = {}) {
    // Empty info goes in as a null pointer with length zero. The results land in the fixture's
    // evidence, evidence_len, sig and st, where the tests read them.
    return hexra_tolk_ask_sign_session(&session, hash.data(), info.empty() ? nullptr : info.data(),
                                       static_cast<std::uint32_t>(info.size()), evidence,
                                       sizeof evidence, &evidence_len, sig.data(), &st);
  }

  // Compares the whole record byte for byte, so a change to any field shows, including those no
  // test names. SetUp's memset gives the bytes a known start.
  Bytes session_bytes() const { return as_bytes(&session, sizeof session); }

  Bytes token = pattern(32, 0xC0);
  Bytes sid = pattern(16, 0x40);
  std::string label = "signer";
  Bytes hash = pattern(32, 0xA1);
  SignSessionT session{};
  std::uint8_t evidence[EV_MAX_LEN]{};
  std::uint32_t evidence_len = 0;
  Bytes sig;
  tolk_status_t st = 0;
};

TEST_F(SessionSign, TwoSignaturesFromFiveSendFiveAndSixAndLeaveSeven) {
  // Both records are built before the first call with fixed numbers, so they do not follow
  // next_sequence. If the first call failed to move it from 5 to 6, the second reply would no
  // longer match.
  const Bytes ev5 = evidence_for(5).bytes();
  const Bytes ev6 = evidence_for(6).bytes();
  dev().reply(sign_reply(ev5));
  dev().reply(sign_reply(ev6));

  ASSERT_EQ(sign(), SUCCESS);
  EXPECT_EQ(session.next_sequence, 6u);
  EXPECT_EQ(Bytes(evidence, evidence + evidence_len), ev5);
  // The signature comes out as r followed by s, 32 bytes each, without any encoding around them.
  EXPECT_EQ(sig, cb::cat({kR, kS}));
  ASSERT_EQ(sign(), SUCCESS);
  EXPECT_EQ(session.next_sequence, 7u);
  EXPECT_EQ(Bytes(evidence, evidence + evidence_len), ev6);

  const auto &reqs = dev().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].sub, TOLK_SUB_ASK_SIGN);
  EXPECT_EQ(reqs[0].payload, expected_request(5, {}));
  EXPECT_EQ(reqs[1].payload, expected_request(6, {}));
}

TEST_F(SessionSign, EvidenceOfEachPresencePolicyIsAccepted) {
  for (std::uint8_t policy : {std::uint8_t{UP_POLICY_DIRECT}, std::uint8_t{UP_POLICY_CACHED},
                              std::uint8_t{UP_POLICY_NONE}}) {
    SCOPED_TRACE(static_cast<int>(policy));
    // Clears the previous round's requests and puts next_sequence back to 5, which the evidence
    // below is made for.
    SetUp();
    use_policy(policy);
    dev().reply(sign_reply(evidence_for(5).bytes()));
    EXPECT_EQ(sign(), SUCCESS);
    EXPECT_EQ(session.next_sequence, 6u);
  }
}

TEST_F(SessionSign, PayloadInfoIsSentAndBoundThroughItsHash) {
  // Both ends of the allowed range and the smallest non-empty length. The evidence grows by the
  // same n, since it repeats the info after its fixed part.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{PAYLOAD_INFO_MAX}}) {
    SCOPED_TRACE(n);
    SetUp();
    const Bytes info = pattern(n, 0x11);
    dev().reply(sign_reply(evidence_for(5, info).bytes()));
    ASSERT_EQ(sign(info), SUCCESS);
    EXPECT_EQ(evidence_len, EV3_FIXED_LEN + n);
    EXPECT_EQ(dev().requests().at(0).payload, expected_request(5, info));
  }
}

// The info inside the evidence is bound by the request MAC, not compared.
TEST_F(SessionSign, PayloadInfoInsideTheEvidenceIsNotCompared) {
  // The evidence carries ten bytes of info where the request sends three, and the call still
  // succeeds.
  dev().reply(sign_reply(evidence_for(5, pattern(10, 0x77)).bytes()));
  EXPECT_EQ(sign(pattern(3, 0x01)), SUCCESS);
  EXPECT_EQ(session.next_sequence, 6u);
}

TEST_F(SessionSign, LastSequenceNumberWrapsToZeroAndEndsTheSession) {
  // The largest 32-bit number can still be used once. Adding one gives 0, which is also the mark
  // of a dead session, so no sequence number is used twice under the same token.
  session.next_sequence = 0xFFFFFFFFu;
  dev().reply(sign_reply(evidence_for(0xFFFFFFFFu).bytes()));
  ASSERT_EQ(sign(), SUCCESS);
  EXPECT_EQ(session.next_sequence, 0u);
  EXPECT_EQ(dev().requests().at(0).payload, expected_request(0xFFFFFFFFu, {}));
  // No second reply is scripted: the refusal has to come before anything is sent, which the
  // unchanged request count confirms.
  EXPECT_EQ(sign(), E_INVALID);
  EXPECT_EQ(dev().requests().size(), 1u);
}

TEST_F(SessionSign, ReplyThatDoesNotMatchTheSessionEndsIt) {
  using E = oracle::Evidence;
  struct Case {
    const char *name;
    // A function instead of finished bytes, because the table is built once while the reply has to
    // be made from the fixture after that round's SetUp.
    std::function<Bytes(SessionSign &)> reply;
    // Tells whether the fault lies behind the evidence. Evidence is checked and copied out before
    // r and s are read, so a bad r or s leaves it delivered.
    bool evidence_delivered;
  };
  // Turns an edit of good evidence for sequence 5 into a reply builder. The edit is captured by
  // value because the builder runs later, in the loop below, when this parameter is gone.
  auto with = [](std::function<void(E &)> edit) {
    return [edit](SessionSign &t) {
      E e = t.evidence_for(5);
      edit(e);
      return sign_reply(e.bytes());
    };
  };
  const Case cases[] = {
      {"wrong sequence", with([](E &e) { e.session_sequence = 6; }), false},
      {"previous sequence", with([](E &e) { e.session_sequence = 4; }), false},
      {"session id differs in its first byte", with([](E &e) { e.session_id[0] ^= 1; }), false},
      {"session id differs in its last byte", with([](E &e) { e.session_id[15] ^= 1; }), false},
      {"single-shot evidence", with([](E &e) {
         // Evidence made without a session: the id is all zeros, and so are the sequence and the
         // UV times.
         e.auth_mode = AUTH_UV_DIRECT | AUTH_UP_DIRECT;
         e.session_id.assign(16, 0);
         e.session_sequence = 0;
         e.uv_age_ms = 0;
         e.uv_window_ms = 0;
         e.up_age_ms = 0;
       }),
       false},
      {"other presence policy and window", with([](E &e) {
         // These are the values evidence_for gives a session without presence, changed together so
         // that they fit one another and disagree with the session alone.
         e.auth_mode = AUTH_UV_SESSION | AUTH_UP_NONE;
         e.up_policy = UP_POLICY_NONE;
         e.up_age_ms = AGE_NOT_APPLICABLE;
         e.up_window_ms = 0;
       }),
       false},
      {"policy none for a direct-presence session",
       [](SessionSign &t) {
         // A direct-presence session has a window of 0, and so has policy none. Comparing windows
         // therefore cannot tell the two apart here; the policy or mode itself has to be compared.
         t.use_policy(UP_POLICY_DIRECT);
         E e = t.evidence_for(5);
         e.auth_mode = AUTH_UV_SESSION | AUTH_UP_NONE;
         e.up_policy = UP_POLICY_NONE;
         e.up_age_ms = AGE_NOT_APPLICABLE;
         return sign_reply(e.bytes());
       },
       false},
      {"other UV window", with([](E &e) { e.uv_window_ms = 600001; }), false},
      {"other UP window", with([](E &e) { e.up_window_ms = 30001; }), false},
      {"payload hash differs in its first byte", with([](E &e) { e.payload_hash[0] ^= 1; }), false},
      {"payload hash differs in its last byte", with([](E &e) { e.payload_hash[31] ^= 1; }), false},
      {"evidence inconsistent in itself", with([](E &e) { e.uv_age_ms = 600001; }), false},
      {"wrong magic", with([](E &e) { e.magic = "TOLK-EV2"; }), false},
      {"evidence of 113 bytes",
       [](SessionSign &t) {
         // The fixed part is 114 bytes, so dropping the last one leaves 113. At the other end, 114
         // + 65 bytes of info gives the 179 of the next case, one above the maximum.
         Bytes ev = t.evidence_for(5).bytes();
         ev.pop_back();
         return sign_reply(ev);
       },
       false},
      {"evidence of 179 bytes",
       [](SessionSign &t) { return sign_reply(t.evidence_for(5, Bytes(65, 1)).bytes()); }, false},
      {"no evidence",
       [](SessionSign &) {
         return cb::map({{0, cb::u(0)}, {2, cb::bytes(kR)}, {3, cb::bytes(kS)}});
       },
       false},
      {"evidence as a text string",
       [](SessionSign &t) {
         const Bytes ev = t.evidence_for(5).bytes();
         return cb::map({{0, cb::u(0)},
                         {1, cb::text(std::string(ev.begin(), ev.end()))},
                         {2, cb::bytes(kR)},
                         {3, cb::bytes(kS)}});
       },
       false},
      {"no r",
       [](SessionSign &t) {
         return cb::map(
             {{0, cb::u(0)}, {1, cb::bytes(t.evidence_for(5).bytes())}, {3, cb::bytes(kS)}});
       },
       true},
      {"s of 31 bytes",
       [](SessionSign &t) {
         return cb::map({{0, cb::u(0)},
                         {1, cb::bytes(t.evidence_for(5).bytes())},
                         {2, cb::bytes(kR)},
                         {3, cb::bytes(31, 1)}});
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Builds the reply after SetUp and before signing, since a builder may switch the session's
    // policy.
    dev().reply(c.reply(*this));
    EXPECT_EQ(sign(), E_ERROR);
    EXPECT_EQ(session.next_sequence, 0u);
    // The device did answer OK; the fault was found on this side. The status alone therefore does
    // not tell a caller that the signature is usable.
    EXPECT_EQ(st, TOLK_OK);
    EXPECT_EQ(evidence_len, c.evidence_delivered ? EV3_FIXED_LEN : 0u);
    // A dead session is refused without an exchange.
    EXPECT_EQ(sign(), E_INVALID);
    EXPECT_EQ(dev().requests().size(), 1u);
  }
}

// A device that refuses with a session status (sequence, expiry) neither
// ends the session here nor moves it on.
TEST_F(SessionSign, SessionRefusalsLeaveTheSessionUnchanged) {
  // One snapshot serves all rounds because SetUp writes the same session bytes again.
  const Bytes before = session_bytes();
  for (std::uint8_t status : {std::uint8_t{TOLK_SESSION_SEQUENCE},
                              std::uint8_t{TOLK_SESSION_EXPIRED}, std::uint8_t{TOLK_UV_REQUIRED}}) {
    SetUp();
    // The refusal carries evidence under key 1 as well, which must be ignored: evidence_len ends
    // at 0 and the session is not compared with sequence 9.
    dev().reply(cb::map({{0, cb::u(status)}, {1, cb::bytes(evidence_for(9).bytes())}}));
    // SUCCESS means here that the exchange worked. The refusal itself is reported through st, so
    // callers have to look at both.
    EXPECT_EQ(sign(), SUCCESS);
    EXPECT_EQ(st, status);
    EXPECT_EQ(evidence_len, 0u);
    EXPECT_EQ(session_bytes(), before);
  }
}

TEST_F(SessionSign, EvidenceIsCopiedOnlyIntoABufferThatHoldsIt) {
  const Bytes ev = evidence_for(5, pattern(20, 0x01)).bytes();
  // With 20 bytes of info the record is 114 + 20 = 134 bytes, so the two capacities are 133 and
  // 134.
  for (std::size_t cap : {ev.size() - 1, ev.size()}) {
    SCOPED_TRACE(cap);
    SetUp();
    ExactBuffer buf(cap);
    dev().reply(sign_reply(ev));
    const Bytes info = pattern(20, 0x01);
    const vorn_status_t rc = hexra_tolk_ask_sign_session(
        &session, hash.data(), info.data(), 20, buf.data.get(), static_cast<std::uint32_t>(cap),
        &evidence_len, sig.data(), &st);
    if (cap < ev.size()) {
      EXPECT_EQ(rc, E_ERROR);
      EXPECT_EQ(evidence_len, 0u);
      // The size of the evidence is known only from the reply, so the request has gone out by
      // then, and a buffer that is too small costs the caller the session.
      EXPECT_EQ(session.next_sequence, 0u);
    } else {
      EXPECT_EQ(rc, SUCCESS);
      EXPECT_EQ(Bytes(buf.data.get(), buf.data.get() + cap), ev);
    }
  }
}

TEST_F(SessionSign, BadArgumentsAreRefusedWithoutAnExchange) {
  const Bytes info = pattern(65, 0);
  // One valid argument set per round, in which a case spoils a single entry. The capacity is not
  // part of it and stays the size of the fixture's buffer.
  struct Args {
    SignSessionT *session;
    const std::uint8_t *hash;
    const std::uint8_t *info;
    std::uint32_t info_len;
    std::uint8_t *evidence;
    std::uint32_t *evidence_len;
    std::uint8_t *sig;
    tolk_status_t *st;
  };
  struct Case {
    const char *name;
    // Bad pointers and lengths are set through Args; faults in the session's content are made
    // through the fixture.
    std::function<void(SessionSign &, Args &)> edit;
  };
  const Case cases[] = {
      {"null session", [](SessionSign &, Args &a) { a.session = nullptr; }},
      {"null payload hash", [](SessionSign &, Args &a) { a.hash = nullptr; }},
      {"null evidence", [](SessionSign &, Args &a) { a.evidence = nullptr; }},
      {"null evidence_len", [](SessionSign &, Args &a) { a.evidence_len = nullptr; }},
      {"null sig", [](SessionSign &, Args &a) { a.sig = nullptr; }},
      {"null status", [](SessionSign &, Args &a) { a.st = nullptr; }},
      {"65 bytes of payload info",
       [&](SessionSign &, Args &a) {
         a.info = info.data();
         a.info_len = 65;
       }},
      {"null payload info with a length", [](SessionSign &, Args &a) { a.info_len = 3; }},
      {"empty label",
       [](SessionSign &t, Args &) {
         std::memset(t.session.ask_label, 0, sizeof t.session.ask_label);
       }},
      {"label without a terminator",
       [](SessionSign &t, Args &) {
         std::memset(t.session.ask_label, 'x', sizeof t.session.ask_label);
       }},
      {"dead session", [](SessionSign &t, Args &) { t.session.next_sequence = 0; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A good reply is waiting, so a call that missed the bad argument would succeed and fail the
    // check instead of ending in some other error.
    dev().reply(sign_reply(evidence_for(5).bytes()));
    Args a{&session, hash.data(), nullptr, 0, evidence, &evidence_len, sig.data(), &st};
    c.edit(*this, a);
    // Taken after the edit, because some cases change the session themselves.
    const Bytes before_state = session_bytes();
    EXPECT_EQ(hexra_tolk_ask_sign_session(a.session, a.hash, a.info, a.info_len, a.evidence,
                                          sizeof evidence, a.evidence_len, a.sig, a.st),
              E_INVALID);
    EXPECT_TRUE(dev().requests().empty());
    EXPECT_EQ(st, 0x55);
    EXPECT_EQ(evidence_len, 0xAAAAu);
    EXPECT_EQ(session_bytes(), before_state);
  }
}

// ---- single-shot signing ----------------------------------------------------

class SingleSign : public hexra::tolk_test::ScriptedDeviceTest {
 protected:
  void SetUp() override {
    ScriptedDeviceTest::SetUp();
    evidence_len = 0xAAAA;
    sig.assign(64, 0);
    st = 0x55;
  }
  vorn_status_t sign(const Bytes &info = {}, std::uint8_t *ev = nullptr, std::uint32_t cap = 0) {
    // A null buffer stands for the fixture's own, so null evidence cannot be tested through this
    // helper; the null-pointer test calls the function directly.
    if (ev == nullptr) {
      ev = evidence;
      cap = sizeof evidence;
    }
    return hexra_tolk_ask_sign(
        token.data(), label.c_str(), hash.data(), info.empty() ? nullptr : info.data(),
        static_cast<std::uint32_t>(info.size()), ev, cap, &evidence_len, sig.data(), &st);
  }

  Bytes token = pattern(32, 0xD0);
  std::string label = "one-shot";
  Bytes hash = pattern(32, 0xE0);
  std::uint8_t evidence[EV_MAX_LEN]{};
  std::uint32_t evidence_len = 0;
  Bytes sig;
  tolk_status_t st = 0;
};

TEST_F(SingleSign, RequestCarriesTheTokenMacNeverTheToken) {
  // The MAC covers one byte, the subcommand. Label, hash and info are not part of it, so both
  // requests below carry the same value, unlike in session signing.
  const Bytes mac = oracle::hmac(token, {TOLK_SUB_ASK_SIGN});
  const Bytes ev = pattern(120, 0x01);  // not parsed by the single-shot command
  dev().reply(sign_reply(ev));
  dev().reply(sign_reply(ev));
  ASSERT_EQ(sign(), SUCCESS);
  ASSERT_EQ(sign(pattern(64, 0x33)), SUCCESS);
  const auto &reqs = dev().requests();
  EXPECT_EQ(reqs.at(0).sub, TOLK_SUB_ASK_SIGN);
  EXPECT_EQ(reqs.at(0).payload,
            cb::map({{1, cb::bytes(mac)}, {2, cb::text(label)}, {3, cb::bytes(hash)}}));
  EXPECT_EQ(reqs.at(1).payload, cb::map({{1, cb::bytes(mac)},
                                         {2, cb::text(label)},
                                         {3, cb::bytes(hash)},
                                         {4, cb::bytes(pattern(64, 0x33))}}));
  EXPECT_EQ(Bytes(evidence, evidence + evidence_len), ev);
  EXPECT_EQ(sig, cb::cat({kR, kS}));
}

TEST_F(SingleSign, TooMuchPayloadInfoIsRefusedWithEvidenceLengthZero) {
  // Unlike session signing, which leaves evidence_len alone for the same mistake, this function
  // sets it to 0 before refusing; st keeps its marker.
  EXPECT_EQ(sign(Bytes(65, 1)), E_INVALID);
  EXPECT_EQ(evidence_len, 0u);
  EXPECT_TRUE(dev().requests().empty());
  EXPECT_EQ(st, 0x55);
}

TEST_F(SingleSign, ReplyRules) {
  struct Case {
    const char *name;
    Bytes reply;
    std::size_t cap;
    vorn_status_t rc;
    std::uint32_t evidence_len;
  };
  // The largest evidence accepted, 178 bytes. The 179-byte case gets a 400-byte buffer to show
  // that the limit holds even when there is room.
  const Bytes ev = pattern(EV_MAX_LEN, 0x02);
  const Case cases[] = {
      {"178-byte evidence in a 178-byte buffer", sign_reply(ev), EV_MAX_LEN, SUCCESS, EV_MAX_LEN},
      {"179-byte evidence", sign_reply(pattern(179, 2)), 400, E_ERROR, 0},
      {"evidence longer than the buffer", sign_reply(ev), EV_MAX_LEN - 1, E_ERROR, 0},
      {"evidence a text string",
       cb::map({{0, cb::u(0)}, {1, cb::text("ev")}, {2, cb::bytes(kR)}, {3, cb::bytes(kS)}}), 200,
       E_ERROR, 0},
      {"no evidence", cb::map({{0, cb::u(0)}, {2, cb::bytes(kR)}, {3, cb::bytes(kS)}}), 200,
       E_ERROR, 0},
      {"no s: the evidence is already delivered",
       cb::map({{0, cb::u(0)}, {1, cb::bytes(ev)}, {2, cb::bytes(kR)}}), 200, E_ERROR, EV_MAX_LEN},
      {"r of 33 bytes",
       cb::map({{0, cb::u(0)}, {1, cb::bytes(ev)}, {2, cb::bytes(33, 1)}, {3, cb::bytes(kS)}}), 200,
       E_ERROR, EV_MAX_LEN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The buffer is as large as the capacity passed in, so the case one byte short would expose a
    // copy made before the length check.
    ExactBuffer buf(c.cap);
    dev().reply(c.reply);
    EXPECT_EQ(sign({}, buf.data.get(), static_cast<std::uint32_t>(c.cap)), c.rc);
    EXPECT_EQ(evidence_len, c.evidence_len);
  }
}

TEST_F(SingleSign, NullPointersAreRefusedWithoutAnExchange) {
  // The lambdas below capture these variables by reference, so setting one to null changes what
  // the next call() passes.
  const std::uint8_t *t = token.data(), *h = hash.data();
  const char *l = label.c_str();
  std::uint8_t *e = evidence, *s = sig.data();
  std::uint32_t *el = &evidence_len;
  tolk_status_t *p = &st;
  auto call = [&] { return hexra_tolk_ask_sign(t, l, h, nullptr, 0, e, 64, el, s, p); };
  const std::vector<std::function<void()>> nulls = {
      [&] { t = nullptr; },  [&] { l = nullptr; }, [&] { h = nullptr; }, [&] { e = nullptr; },
      [&] { el = nullptr; }, [&] { s = nullptr; }, [&] { p = nullptr; }};
  for (std::size_t i = 0; i < nulls.size(); ++i) {
    SCOPED_TRACE(i);
    // Restores every argument first, so that exactly one is null in each round.
    t = token.data(), h = hash.data(), l = label.c_str(), e = evidence, s = sig.data();
    el = &evidence_len, p = &st;
    nulls[i]();
    EXPECT_EQ(call(), E_INVALID);
  }
  // A null info pointer is fine with length 0, as in call(), but not with a length of 3.
  EXPECT_EQ(hexra_tolk_ask_sign(token.data(), l, hash.data(), nullptr, 3, evidence, 64,
                                &evidence_len, sig.data(), &st),
            E_INVALID);
  EXPECT_TRUE(dev().requests().empty());
  EXPECT_EQ(st, 0x55);
}

}  // namespace
