// The simulator's TOLK engine in raw frames: signing sessions, single-shot
// signatures with the button, evidence records, and state across restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tolk_flows.h"

namespace {

using namespace tolk_host;
using namespace tolk_flows;

// How much presence a session asks for: DIRECT wants a press for each signature, CACHED reuses one
// press within a window, NONE wants no press.
constexpr std::uint8_t NONE = 3, CACHED = 2, DIRECT = 1;

// The host's side of an open session, filled from the values the device granted, which may differ
// from those requested. `next` is the first sequence number to use; session_sign does not advance
// it, so callers add their own offset.
struct Session {
  Bytes token, id;
  std::string label;
  std::uint32_t next = 0;
  std::uint64_t uv_window = 0, policy = 0, up_window = 0;
};

// Opens a session over the two-key channel and checks the response MAC and
// Effective_Policy_Auth as a host would.
Reply open_session(const Bytes &pin, const std::string &label, std::uint64_t policy,
                   std::uint64_t uv_window, std::uint64_t up_window, Session *out,
                   bool spoil_mac = false) {
  // Each call makes a new agreement, so every session has its own channel keys. On refusal the
  // reply is returned early and `out` stays untouched.
  Agreement a;
  // Encryption and authentication use separate keys, derived from one shared secret with different
  // labels.
  Bytes kEnc = hkdf(a.secret, "TOLK-uv-enc-v3"), kMac = hkdf(a.secret, "TOLK-uv-mac-v3");
  Bytes iv = random(16), enc = aes(true, kEnc, iv, pin), pub = a.host.pub();
  // The MAC covers all the request fields below in key order, so changing the label, the policy or
  // a window breaks it. Any change to the request has to be made in both places.
  Bytes mac =
      hmac(kMac, cb::array({cb::bytes(pub), cb::bytes(iv), cb::bytes(enc), cb::u(2),
                            cb::text(label), cb::u(uv_window), cb::u(policy), cb::u(up_window)}));
  // One bit is flipped after the MAC is computed, which leaves everything else in the request
  // valid.
  if (spoil_mac) mac[31] ^= 1;
  Reply r = exchange(UV_AUTHENTICATE, cb::map({{2, cb::bytes(pub)},
                                               {3, cb::bytes(iv)},
                                               {4, cb::bytes(enc)},
                                               {5, cb::u(2)},
                                               {6, cb::text(label)},
                                               {7, cb::u(uv_window)},
                                               {8, cb::u(policy)},
                                               {9, cb::u(up_window)},
                                               {10, cb::bytes(mac)}}));
  if (r.status() != OK) return r;
  // Rebuilt from the reply in the order the MAC expects, which is not key order: the IV and
  // ciphertext (3, 4) come before the retries (2), then keys 5 to 10 follow.
  Bytes response = cb::array({cb::bytes(r.bytes(3)), cb::bytes(r.bytes(4)), cb::u(r.u(2)),
                              cb::bytes(r.bytes(5)), cb::u(r.u(6)), cb::u(r.u(7)), cb::u(r.u(8)),
                              cb::u(r.u(9)), cb::bytes(r.bytes(10))});
  EXPECT_EQ(hmac(kMac, response), r.bytes(11)) << "response MAC";
  // The initialisers follow the declaration order of Session. The token is decrypted with the
  // encryption key and the IV from the reply.
  Session s{aes(false, kEnc, r.bytes(3), r.bytes(4)),
            r.bytes(5),
            label,
            static_cast<std::uint32_t>(r.u(6)),
            r.u(7),
            r.u(8),
            r.u(9)};
  // This MAC is keyed with the decrypted token instead of the channel key, so a match shows that
  // host and device hold the same token. It covers the granted values, not the requested ones.
  Bytes policy_array = cb::array({cb::bytes(s.id), cb::u(s.next), cb::text(label),
                                  cb::u(s.uv_window), cb::u(s.policy), cb::u(s.up_window)});
  EXPECT_EQ(hmac(s.token, policy_array), r.bytes(10)) << "Effective_Policy_Auth";
  EXPECT_NE(s.next, 0u);
  if (out) *out = s;
  return r;
}

// Signs within a session. The MAC ties the request to the session id, sequence number, label and
// payload hash, and to the info through its SHA-256. `spoil` flips a bit of the finished MAC.
Reply session_sign(const Session &s, const Bytes &hash, const Bytes &info, std::uint32_t seq,
                   bool spoil = false) {
  Bytes mac =
      hmac(s.token, cb::array({cb::text("TOLK-UV1"), cb::bytes(s.id), cb::u(seq), cb::u(16),
                               cb::text(s.label), cb::bytes(hash), cb::bytes(sha256(info))}));
  if (spoil) mac[0] ^= 1;
  // Without info key 4 is left out, as a zero-length value is a different request. The MAC still
  // covers the hash of the empty string.
  if (info.empty()) {
    return exchange(ASK_SIGN, cb::map({{1, cb::bytes(mac)},
                                       {2, cb::text(s.label)},
                                       {3, cb::bytes(hash)},
                                       {5, cb::bytes(s.id)},
                                       {6, cb::u(seq)}}));
  }
  return exchange(ASK_SIGN, cb::map({{1, cb::bytes(mac)},
                                     {2, cb::text(s.label)},
                                     {3, cb::bytes(hash)},
                                     {4, cb::bytes(info)},
                                     {5, cb::bytes(s.id)},
                                     {6, cb::u(seq)}}));
}

// Signs without a session: keys 5 and 6 are absent and the MAC is made from the token and the
// sub-command. The device then waits for a press of the button.
Reply single_sign(const Bytes &token, const std::string &label, const Bytes &hash) {
  return exchange(ASK_SIGN, cb::map({{1, cb::bytes(token_mac(token, ASK_SIGN))},
                                     {2, cb::text(label)},
                                     {3, cb::bytes(hash)}}));
}

// The key's public key, from its certificate.
Bytes key_pub(const std::string &label) {
  // The certificate is a map followed by 64 more bytes, which are cut off before parsing. It must
  // be at least that long, because the unsigned subtraction would wrap.
  Bytes cert = read_cert(3, label);
  return parse_reply(0, cert.data(), cert.size() - 64).bytes(3);
}

// The signed record in decoded form. In auth_mode 8 marks a session and 4 a single-shot signature;
// 1 is added for a new press and 2 for a reused one. Ages and windows are in milliseconds.
struct Evidence {
  std::uint8_t auth_mode, up_policy;
  Bytes session_id;
  std::uint32_t seq, uv_age, uv_window, up_age, up_window, counter;
  Bytes pub_hash, payload_hash, info;
};

// The layout is fixed up to the info: 8 bytes of tag, two single bytes, a 16-byte id at 10, six
// big-endian 32-bit numbers from 26, and two 32-byte hashes at 50 and 82. That makes 114 bytes,
// and at most 64 of info bring it to 178.
Evidence parse_evidence(const Bytes &e) {
  EXPECT_GE(e.size(), 114u);
  EXPECT_LE(e.size(), 178u);
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 8), B("TOLK-EV3"));
  return {e[8],
          e[9],
          Bytes(e.begin() + 10, e.begin() + 26),
          be32(e, 26),
          be32(e, 30),
          be32(e, 34),
          be32(e, 38),
          be32(e, 42),
          be32(e, 46),
          Bytes(e.begin() + 50, e.begin() + 82),
          Bytes(e.begin() + 82, e.begin() + 114),
          Bytes(e.begin() + 114, e.end())};
}

// A device with a PIN and one key.
struct Ready : Device {
  Bytes token;
  explicit Ready(const std::string &spec = "", std::vector<std::string> extra = {})
      : Device(spec, std::move(extra)) {
    // The order matters: a token needs a PIN, and creating the key "w" needs the token. The check
    // is an EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    set_pin();
    token = plain_token();
    EXPECT_EQ(manage(token, "w", 1).status(), OK);
  }
};

TEST(TolkSession, NonePolicySignsWithoutPresence) {
  Ready dev;
  Session s;
  Reply opened = open_session(kPin, "w", NONE, 0, 0, &s);
  ASSERT_EQ(opened.status(), OK);
  EXPECT_EQ(s.uv_window, 1800000u) << "0 asks for the default";
  EXPECT_EQ(s.policy, NONE);
  EXPECT_EQ(s.up_window, 0u);
  Bytes pub = key_pub("w");
  Bytes hash = sha256(B("payload"));

  for (std::uint32_t i = 0; i < 2; ++i) {
    // One round without info and one with 64 bytes, the longest accepted, cover both request forms
    // of session_sign.
    Bytes info = i == 0 ? Bytes{} : Bytes(64, 0x11);
    Reply r = session_sign(s, hash, info, s.next + i);
    ASSERT_EQ(r.status(), OK);
    Bytes evidence = r.bytes(1);
    EXPECT_TRUE(verify(pub, evidence, sig_of(r, 2, 3))) << "signature over the evidence bytes";
    Evidence e = parse_evidence(evidence);
    EXPECT_EQ(e.auth_mode, 8);
    EXPECT_EQ(e.up_policy, NONE);
    EXPECT_EQ(e.session_id, s.id);
    EXPECT_EQ(e.seq, s.next + i);
    // Real time passes between opening and signing, so the age can only be bounded.
    EXPECT_LE(e.uv_age, e.uv_window);
    EXPECT_EQ(e.uv_window, 1800000u);
    // With no press there is no age to give, and the field holds all ones; 0 would mean a press
    // just made.
    EXPECT_EQ(e.up_age, 0xFFFFFFFFu);
    EXPECT_EQ(e.up_window, 0u);
    EXPECT_EQ(e.counter, i + 1);
    EXPECT_EQ(e.pub_hash, sha256(pub));
    EXPECT_EQ(e.payload_hash, hash);
    EXPECT_EQ(e.info, info);
  }
  std::uint32_t next = s.next + 2;
  // One number too high and one already used are both refused. The spoiled request after them has
  // the right number, so its MAC is the only fault.
  EXPECT_EQ(session_sign(s, hash, {}, next + 1).status(), SESSION_SEQUENCE);
  EXPECT_EQ(session_sign(s, hash, {}, next - 1).status(), SESSION_SEQUENCE) << "no replay";
  EXPECT_EQ(session_sign(s, hash, {}, next, true).status(), REQUEST_HMAC);
  // session_sign computes the MAC over the altered id, so the request is consistent in itself and
  // only the id is unknown.
  Session other = s;
  other.id[0] ^= 1;
  EXPECT_EQ(session_sign(other, hash, {}, next).status(), SESSION_EXPIRED) << "unknown session";
  // The key's counter shows the two good signatures; the four refused requests did not count.
  EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(2)}, {2, cb::text("w")}})).u(1), 2u);

  // One millisecond past the 1800000 ms window.
  dev.ctl("advance " + dev.serial() + " 1800001");
  EXPECT_EQ(session_sign(s, hash, {}, next).status(), SESSION_EXPIRED);
}

TEST(TolkSession, SingleShotVerificationTakesTheSessionsCredential) {
  Ready dev;
  Session s;
  ASSERT_EQ(open_session(kPin, "w", NONE, 60000, 0, &s).status(), OK);
  EXPECT_EQ(s.uv_window, 60000u);
  ASSERT_EQ(session_sign(s, Bytes(32, 1), {}, s.next).status(), OK);
  // Called for its effect, with the token discarded: the new verification replaces the credential
  // the session relied on. The session then fails with UV_REQUIRED, not SESSION_EXPIRED.
  plain_token();
  EXPECT_EQ(session_sign(s, Bytes(32, 1), {}, s.next + 1).status(), UV_REQUIRED);
  Session fresh;
  ASSERT_EQ(open_session(kPin, "w", NONE, 0, 0, &fresh).status(), OK);
  EXPECT_EQ(session_sign(fresh, Bytes(32, 1), {}, fresh.next).status(), OK);
}

TEST(TolkSession, OpeningRefusals) {
  // Policy set 3 leaves out NONE, and both maxima lie below the defaults so that capping can be
  // seen.
  Ready dev("policies=3,uvmax=600000,upmax=20000");
  Session s;
  Reply wrong = open_session(kWrongPin, "w", DIRECT, 0, 0, nullptr);
  EXPECT_EQ(wrong.status(), UV_REQUIRED);
  EXPECT_EQ(wrong.u(2), 7u);
  // Just the status and the retries: nothing of a session is returned.
  EXPECT_EQ(wrong.keys.size(), 2u);
  Reply bad_mac = open_session(kPin, "w", DIRECT, 0, 0, nullptr, true);
  EXPECT_EQ(bad_mac.status(), REQUEST_HMAC);
  EXPECT_EQ(exchange(GET_INFO, {}).u(9), 1u);
  // The PIN is wrong as well, so the status tells which check comes first.
  EXPECT_EQ(open_session(kWrongPin, "w", NONE, 0, 0, nullptr).status(), INVALID_PARAM)
      << "NONE is not offered; refused before the PIN is checked";
  EXPECT_EQ(open_session(kPin, "nokey", DIRECT, 0, 0, nullptr).status(), ASK_NOT_FOUND);
  // Action 3 disables the key and action 4 enables it again. The token from Ready still authorises
  // both after the refused openings.
  ASSERT_EQ(manage(dev.token, "w", 3).status(), OK);
  EXPECT_EQ(open_session(kPin, "w", DIRECT, 0, 0, nullptr).status(), ASK_DISABLED);
  ASSERT_EQ(manage(dev.token, "w", 4).status(), OK);

  // The longest window that fits in 32 bits is requested and 600000 ms granted. For presence, 0
  // asks for the default of 60000 ms, which is cut to 20000.
  Reply r = open_session(kPin, "w", CACHED, 0xFFFFFFFF, 0, &s);
  ASSERT_EQ(r.status(), OK);
  EXPECT_EQ(r.u(2), 8u) << "retries back to 8";
  EXPECT_EQ(s.uv_window, 600000u) << "capped at the device's maximum";
  EXPECT_EQ(s.up_window, 20000u) << "default 60 s, capped";
}

TEST(TolkButton, SingleShotSignWaitsForThePress) {
  Ready dev;
  Bytes hash = sha256(B("ceremony"));
  // The press comes 300 ms later, so that the signing request is already waiting. An earlier press
  // would be remembered and the signature would not wait.
  std::thread presser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The control socket answers while the device waits.
    EXPECT_NE(dev.ctl("info " + dev.serial()).find("uv_status=1"), std::string::npos);
    dev.ctl("press " + dev.serial());
  });
  // Read after the thread was started, so part of its 300 ms may be gone already; the lower bound
  // of 250 ms leaves room for that.
  auto start = std::chrono::steady_clock::now();
  Reply r = single_sign(dev.token, "w", hash);
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // would end the whole test program.
  presser.join();
  ASSERT_EQ(r.status(), OK);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  Evidence e = parse_evidence(r.bytes(1));
  // Single shot with a new press, 4 + 1 = 5. The session id and the session numbers stay zero.
  EXPECT_EQ(e.auth_mode, 4 | 1);
  EXPECT_EQ(e.up_policy, DIRECT);
  EXPECT_EQ(e.session_id, Bytes(16, 0));
  EXPECT_EQ(e.seq + e.uv_age + e.uv_window + e.up_age + e.up_window, 0u);
  EXPECT_EQ(e.counter, 1u);
  EXPECT_EQ(e.payload_hash, hash);
  EXPECT_TRUE(verify(key_pub("w"), r.bytes(1), sig_of(r, 2, 3)));
  // Nobody presses here, so these statuses, instead of a timeout, show that token and label are
  // checked before the wait for the button.
  EXPECT_EQ(single_sign(random(32), "w", hash).status(), UV_REQUIRED);
  EXPECT_EQ(single_sign(dev.token, "none", hash).status(), ASK_NOT_FOUND);
}

TEST(TolkButton, NoPressTimesOutAndAnEarlyPressIsRemembered) {
  // The short timeout keeps the waits that are meant to fail brief.
  Ready dev("", {"--button-timeout-ms", "300"});
  Reply timed_out = single_sign(dev.token, "w", Bytes(32, 3));
  EXPECT_EQ(timed_out.status(), USER_ACTION_TIMEOUT);
  EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(2)}, {2, cb::text("w")}})).u(1), 0u)
      << "nothing signed";
  dev.ctl("press " + dev.serial());
  EXPECT_EQ(single_sign(dev.token, "w", Bytes(32, 3)).status(), OK);
  EXPECT_EQ(single_sign(dev.token, "w", Bytes(32, 3)).status(), USER_ACTION_TIMEOUT)
      << "a press counts once";
}

TEST(TolkButton, CachedSessionReusesAPressWithinItsWindow) {
  Ready dev("", {"--button-timeout-ms", "300"});
  Session s;
  ASSERT_EQ(open_session(kPin, "w", CACHED, 0, 5000, &s).status(), OK);
  EXPECT_EQ(s.up_window, 5000u);
  EXPECT_EQ(session_sign(s, Bytes(32, 1), {}, s.next).status(), USER_ACTION_TIMEOUT)
      << "no press yet";
  dev.ctl("press " + dev.serial());
  // The same sequence number as in the request that timed out.
  Reply first = session_sign(s, Bytes(32, 1), {}, s.next);
  ASSERT_EQ(first.status(), OK) << "the sequence did not move on the timeout";
  Evidence e1 = parse_evidence(first.bytes(1));
  EXPECT_EQ(e1.auth_mode, 8 | 1);
  EXPECT_EQ(e1.up_age, 0u);
  EXPECT_EQ(e1.up_window, 5000u);
  // The simulated clock moves 2000 ms and real time adds a little, hence a range for the age
  // below. The signature needs no second press and reports mode 8 + 2 = 10.
  dev.ctl("advance " + dev.serial() + " 2000");
  Reply second = session_sign(s, Bytes(32, 2), {}, s.next + 1);
  ASSERT_EQ(second.status(), OK);
  Evidence e2 = parse_evidence(second.bytes(1));
  EXPECT_EQ(e2.auth_mode, 8 | 2);
  EXPECT_GE(e2.up_age, 2000u);
  EXPECT_LE(e2.up_age, 5000u);
  // 2000 + 4000 = 6000 ms since the press, more than the window of 5000. Only 4000 have passed
  // since the second signature, so the window runs from the press and reuse does not extend it.
  dev.ctl("advance " + dev.serial() + " 4000");
  EXPECT_EQ(session_sign(s, Bytes(32, 3), {}, s.next + 2).status(), USER_ACTION_TIMEOUT)
      << "window over";
}

TEST(TolkButton, DirectSessionWaitsForEverySignature) {
  Ready dev("", {"--button-timeout-ms", "300"});
  Session s;
  ASSERT_EQ(open_session(kPin, "w", DIRECT, 0, 0, &s).status(), OK);
  dev.ctl("press " + dev.serial());
  Reply r = session_sign(s, Bytes(32, 1), {}, s.next);
  ASSERT_EQ(r.status(), OK);
  Evidence e = parse_evidence(r.bytes(1));
  EXPECT_EQ(e.auth_mode, 8 | 1);
  EXPECT_EQ(e.up_policy, DIRECT);
  EXPECT_EQ(e.up_window, 0u);
  // The press was used up by the first signature, and DIRECT does not let a second one reuse it.
  EXPECT_EQ(session_sign(s, Bytes(32, 1), {}, s.next + 1).status(), USER_ACTION_TIMEOUT);
}

// An unplug is a power loss: sessions, tokens and a remembered press go, the
// stored state stays.
TEST(TolkState, UnplugLosesWhatLivesOnlyWithPower) {
  Ready dev;
  Session s;
  ASSERT_EQ(open_session(kPin, "w", NONE, 0, 0, &s).status(), OK);
  ASSERT_EQ(session_sign(s, Bytes(32, 1), {}, s.next).status(), OK);
  // A press nobody uses, so that there is one to lose at the unplug.
  dev.ctl("press " + dev.serial());
  ASSERT_NE(dev.state().find("press_remembered=1"), std::string::npos);

  dev.replug();
  EXPECT_EQ(session_sign(s, Bytes(32, 1), {}, s.next + 1).status(), SESSION_EXPIRED);
  EXPECT_EQ(manage(dev.token, "other", 1).status(), UV_REQUIRED);
  const std::string state = dev.state();
  EXPECT_NE(state.find("session=none"), std::string::npos) << state;
  EXPECT_NE(state.find("press_remembered=0"), std::string::npos) << state;
  // The signature counter is stored: it still shows the one signature made before the unplug.
  EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(2)}, {2, cb::text("w")}})).u(1), 1u);
  Session fresh;
  // Neither PIN nor key is set up again, so a session that opens shows that both were kept.
  ASSERT_EQ(open_session(kPin, "w", NONE, 0, 0, &fresh).status(), OK);
  EXPECT_EQ(session_sign(fresh, Bytes(32, 1), {}, fresh.next).status(), OK);
}

TEST(TolkState, SurvivesARestart) {
  Ready dev;
  Bytes dik = dik_pub();
  // From here to the restart the test leaves one trace of each kind to be kept: a disabled key
  // with user info, a signature count, an attestation count, a spent PIN try and a factory
  // certificate.
  ASSERT_EQ(manage(dev.token, "second", 1, Bytes(192, 5)).status(), OK);
  ASSERT_EQ(manage(dev.token, "second", 3).status(), OK);
  dev.ctl("press " + dev.serial());
  ASSERT_EQ(single_sign(dev.token, "w", Bytes(32, 1)).status(), OK);
  ASSERT_EQ(exchange(DIK_ATTESTATION, cb::map({{1, cb::bytes(Bytes{1})}})).status(), OK);
  // This has to be the last PIN entry before the restart, as a correct one would restore the tries
  // to 8.
  ASSERT_EQ(exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kWrongPin)}})).u(2), 7u);
  // Offset 0 and total 3 with a 3-byte chunk complete the upload in one request; read_cert(1)
  // returns it after the restart.
  ASSERT_EQ(
      exchange(CERT_INJECT_FACTORY, cb::map({{1, cb::u(0)}, {2, cb::u(3)}, {3, cb::bytes(3, 9)}}))
          .status(),
      OK);
  Bytes cert = read_cert(3, "second");

  dev.restart();
  EXPECT_EQ(dik_pub(), dik);
  EXPECT_EQ(read_cert(3, "second"), cert);
  EXPECT_EQ(read_cert(1), Bytes(3, 9));
  Reply list = exchange(ASK_LIST, {});
  ASSERT_EQ(list.keys.at(1).items.size(), 2u);
  EXPECT_EQ(exchange(ASK_GET_INFO, cb::map({{1, cb::text("second")}})).u(2), 2u)
      << "still disabled";
  EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(2)}, {2, cb::text("w")}})).u(1), 1u);
  EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(1)}})).u(1), 1u);
  EXPECT_EQ(manage(dev.token, "third", 1).status(), UV_REQUIRED) << "tokens do not survive";
  // 7 tries were left before the restart, and this wrong PIN takes one more; a reset count would
  // give 7 again.
  EXPECT_EQ(exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kWrongPin)}})).u(2), 6u)
      << "retries kept";
  // The right PIN is still accepted, so its hash was stored too.
  EXPECT_EQ(plain_token().size(), 32u);
}

}  // namespace
