// The simulator's TOLK engine (feature 0x15) in raw frames through libhexra:
// requests built item by item, replies read key by key, and the host's
// cryptography done here with OpenSSL.
#include <gtest/gtest.h>

#include <random>

#include "child_process.h"
#include "client/hex.h"
#include "tolk_flows.h"

namespace {

using namespace tolk_host;
using namespace tolk_flows;

// ---- information ------------------------------------------------------------

TEST(TolkInfo, DefaultDeviceReportsEveryKey) {
  Device dev;
  Reply r = exchange(GET_INFO, {});
  // The frame carries a status of its own, apart from the engine's status in the reply map. It is
  // asserted first because the map means nothing if the frame itself was refused.
  ASSERT_EQ(r.frame_status, 0);
  EXPECT_EQ(r.status(), OK);
  // The device reports its serial zero-padded to 16 bytes, so the expected value is padded the
  // same way.
  Bytes serial(16, 0);
  std::copy(dev.serial().begin(), dev.serial().end(), serial.begin());
  EXPECT_EQ(r.bytes(2), serial);
  // Versions are packed one byte per part: 0x0103 is protocol 1.3 and 0x000400 is 0.4.0, just as
  // 1.2 and 0.3.0 in the next test read back as 0x0102 and 0x000300.
  EXPECT_EQ(r.u(11), 0x0103u);
  EXPECT_EQ(r.u(12), 0x000400u);
  EXPECT_EQ(r.u(13), 7u);
  EXPECT_EQ(r.u(14), 1800000u);
  EXPECT_EQ(r.u(15), 1800000u);
  EXPECT_EQ(r.u(18), 0u);
  // Key 9 is the PIN state: 0 with no PIN as here, 1 once it is set and 2 when it is locked.
  EXPECT_EQ(r.u(9), 0u);
  EXPECT_EQ(r.u(5), 0u);
  EXPECT_EQ(r.u(10), 0u);
  // These keys are only checked for presence; their values are not compared.
  for (std::uint64_t k : {1u, 4u, 6u, 7u}) EXPECT_TRUE(r.has(k)) << k;
  Bytes pub = dik_pub();
  EXPECT_TRUE(point_key(pub)) << "DIK public key is no P-256 point";
}

TEST(TolkInfo, ProfileComesFromTheDeviceSpec) {
  // Each item of the spec must come back under its own key, so the values all differ from the
  // defaults checked above.
  Device dev("tolk=0.3.0,proto=1.2,policies=3,dev,uvmax=600000,upmax=5000");
  Reply r = exchange(GET_INFO, {});
  EXPECT_EQ(r.u(12), 0x000300u);
  EXPECT_EQ(r.u(11), 0x0102u);
  EXPECT_EQ(r.u(13), 3u);
  EXPECT_EQ(r.u(18), 1u);
  EXPECT_EQ(r.u(14), 600000u);
  EXPECT_EQ(r.u(15), 5000u);
}

TEST(TolkInfo, BadProfileItemsAreUsageErrors) {
  // Each spec breaks one rule: a part missing from or added to a version, a policy set above 7, a
  // version part that does not fit in a byte, and a word the button item does not accept. The
  // process must exit with 2 instead of starting to serve.
  for (std::string spec : {"tolk=0.3", "proto=1.2.3", "policies=8", "tolk=256.0.0", "button=x"}) {
    auto r = hexra::test::run_process({hexra::test::simulator_binary(), "serve", "--dir",
                                       "/tmp/unused-tolk-dir", "--device", "serial=AB," + spec});
    EXPECT_EQ(r.exit_code, 2) << spec;
  }
}

TEST(TolkInfo, ControlInfoShowsStateButNoSecrets) {
  Device dev;
  set_pin();
  Bytes token = plain_token();
  // The label holds a space and a newline on purpose, since the control output is made of lines
  // with fields parted by spaces.
  ASSERT_EQ(manage(token, "odd label\n", 1).status(), OK);
  std::string info = dev.ctl("info " + dev.serial());
  EXPECT_NE(info.find("uv_status=1\n"), std::string::npos) << info;
  // Space becomes %20 and newline %0A, so the entry stays on one line with its state after the
  // label.
  EXPECT_NE(info.find("key0=odd%20label%0A enabled"), std::string::npos) << info;
  EXPECT_NE(info.find("uv_token=held"), std::string::npos);
  EXPECT_EQ(info.find(hexra::client::to_hex(kPin)), std::string::npos);
  EXPECT_EQ(info.find(hexra::client::to_hex(token)), std::string::npos);
}

// ---- malformed requests ---------------------------------------------------------

TEST(TolkRefusals, MalformedRequestsAreRefusedAndChangeNothing) {
  Device dev;
  set_pin();
  Bytes token = plain_token();
  ASSERT_EQ(manage(token, "k1", 1).status(), OK);
  std::string before = dev.state();
  // A correct MAC, so that an ASK_MANAGE case is refused for its payload and not for missing
  // authorisation. It is made from the token and the sub-command alone, which lets one value serve
  // all those cases.
  Bytes mac = token_mac(token, ASK_MANAGE);
  struct Case {
    const char *what;
    std::uint8_t sub;
    Bytes payload;
  };
  // Most payloads have a single fault. The truncated map announces a 32-byte string (58 20) but
  // holds one byte; A3 claims three pairs and brings one; 7C is a text head with a reserved length
  // code. The large counter selector, 0x100000001, would turn into the valid selector 1 if it were
  // cut to 32 bits. Several sizes sit just past a limit: 65 for a nonce or payload info, 385 for a
  // chunk.
  const Case cases[] = {
      {"no payload", ASK_MANAGE, {}},
      {"array instead of map", UV_AUTHENTICATE, cb::array({cb::bytes(kPin)})},
      {"truncated map", UV_AUTHENTICATE, Bytes{0xA1, 0x01, 0x58, 0x20, 0x00}},
      {"map claims more pairs", UV_AUTHENTICATE, Bytes{0xA3, 0x01, 0x00}},
      {"trailing bytes", ASK_GET_INFO, cat({cb::map({{1, cb::text("k1")}}), Bytes{0x00}})},
      {"negative integer", ASK_GET_INFO, cb::map({{1, cb::text("k1")}, {2, cb::neg(0)}})},
      {"tag", ASK_GET_INFO, cb::map({{1, cb::tag(1, cb::text("k1"))}})},
      {"float", GET_COUNTER, cb::map({{1, cb::float64(1.0)}})},
      {"indefinite string", ASK_ATTESTATION,
       cb::map({{1, cb::text("k1")}, {2, cb::indefinite_bytes()}})},
      {"text key", ASK_GET_INFO, cb::map_raw({{cb::text("1"), cb::text("k1")}})},
      {"key twice", ASK_GET_INFO,
       cb::map_raw({{cb::u(1), cb::text("k1")}, {cb::u(1), cb::text("k1")}})},
      {"reserved head", ASK_GET_INFO, Bytes{0xA1, 0x01, 0x7C}},
      {"too deep", ASK_GET_INFO,
       cb::map({{1, cb::text("k1")},
                {9, cb::array({cb::array({cb::array({cb::array({cb::array({cb::u(0)})})})})})}})},
      {"missing key", ASK_MANAGE,
       cb::map({{1, cb::bytes(mac)}, {2, cb::text("k2")}, {4, cb::u(1)}})},
      {"label too long", ASK_MANAGE,
       cb::map({{1, cb::bytes(mac)},
                {2, cb::text(std::string(24, 'x'))},
                {3, cb::u(1)},
                {4, cb::u(1)}})},
      {"empty label", ASK_MANAGE,
       cb::map({{1, cb::bytes(mac)}, {2, cb::text("")}, {3, cb::u(1)}, {4, cb::u(1)}})},
      {"label of bytes", ASK_GET_INFO, cb::map({{1, cb::bytes(B("k1"))}})},
      {"unknown action", ASK_MANAGE,
       cb::map({{1, cb::bytes(mac)}, {2, cb::text("k1")}, {3, cb::u(5)}, {4, cb::u(1)}})},
      {"unknown key type", ASK_MANAGE,
       cb::map({{1, cb::bytes(mac)}, {2, cb::text("k2")}, {3, cb::u(1)}, {4, cb::u(2)}})},
      {"user info of 191", ASK_MANAGE,
       cb::map({{1, cb::bytes(mac)},
                {2, cb::text("k2")},
                {3, cb::u(1)},
                {4, cb::u(1)},
                {5, cb::bytes(191, 1)}})},
      {"short PIN hash", AUTH_UPDATE,
       cb::map({{1, cb::bytes(token_mac(token, 7))}, {2, cb::bytes(31, 1)}})},
      {"PIN hash as text", UV_AUTHENTICATE, cb::map({{1, cb::text(std::string(32, 'p'))}})},
      {"oversized nonce", DIK_ATTESTATION, cb::map({{1, cb::bytes(65, 1)}})},
      {"empty nonce", ASK_ATTESTATION, cb::map({{1, cb::text("k1")}, {2, cb::bytes(Bytes{})}})},
      {"unknown counter", GET_COUNTER, cb::map({{1, cb::u(3)}})},
      {"counter selector too big", GET_COUNTER, cb::map({{1, cb::u(0x1'0000'0001ull)}})},
      {"read slot 0", CERT_READ, cb::map({{1, cb::u(0)}, {3, cb::u(0)}})},
      {"chain slot 3", CERT_INJECT_CHAIN,
       cb::map({{1, cb::u(0)}, {2, cb::u(10)}, {3, cb::bytes(10, 1)}, {5, cb::u(3)}})},
      {"chunk beyond total", CERT_INJECT_FACTORY,
       cb::map({{1, cb::u(0)}, {2, cb::u(10)}, {3, cb::bytes(11, 1)}})},
      {"chunk over 384", CERT_INJECT_FACTORY,
       cb::map({{1, cb::u(0)}, {2, cb::u(1000)}, {3, cb::bytes(385, 1)}})},
      {"total over slot size", CERT_INJECT_FACTORY,
       cb::map({{1, cb::u(0)}, {2, cb::u(1023)}, {3, cb::bytes(10, 1)}})},
      {"chunk at unknown offset", CERT_INJECT_FACTORY,
       cb::map({{1, cb::u(384)}, {2, cb::u(1000)}, {3, cb::bytes(10, 1)}})},
      {"payload info of 65", ASK_SIGN,
       cb::map({{1, cb::bytes(token_mac(token, 16))},
                {2, cb::text("k1")},
                {3, cb::bytes(32, 7)},
                {4, cb::bytes(65, 1)}})},
      {"session id of 15", ASK_SIGN,
       cb::map({{1, cb::bytes(32, 0)},
                {2, cb::text("k1")},
                {3, cb::bytes(32, 7)},
                {5, cb::bytes(15, 0)},
                {6, cb::u(1)}})},
      {"encrypted verification without agreement", UV_AUTHENTICATE,
       cb::map({{2, cb::bytes(HostKey().pub())}, {3, cb::bytes(16, 0)}, {4, cb::bytes(32, 0)}})},
  };
  for (const Case &c : cases) {
    Reply r = exchange(c.sub, c.payload);
    ASSERT_EQ(r.frame_status, 0) << c.what;
    EXPECT_EQ(r.status(), INVALID_PARAM) << c.what;
    // A refusal carries the status key alone, so no retry count or other value comes with it.
    EXPECT_EQ(r.keys.size(), 1u) << c.what;
  }
  // Compared once after all cases: a case that altered this state fails here, but the message will
  // not say which one it was.
  EXPECT_EQ(dev.state(), before);
  // 21 and 0 lie on either side of the sub-commands 1 to 20. They are refused in the frame status,
  // before any reply map exists.
  EXPECT_EQ(exchange(21, {}).frame_status, 0xF3) << "unknown sub-command";
  EXPECT_EQ(exchange(0, {}).frame_status, 0xF3);
}

// Random payloads, and random bytes after a valid map head, never crash the
// engine: every one gets a reply map with a status.
TEST(TolkRefusals, RandomPayloadsAlwaysGetAStatus) {
  Device dev;
  set_pin();
  // The fixed seed repeats the same payloads on each run, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  for (std::uint8_t sub = 1; sub <= 20; ++sub) {
    for (int i = 0; i < 40; ++i) {
      Bytes payload(rng() % 300);
      for (auto &b : payload) b = static_cast<std::uint8_t>(rng());
      // Even rounds get a map head for 0 to 7 pairs (A0 to A7), which takes the parser past the
      // first byte; purely random bytes would mostly stop there. An empty payload has no byte to
      // overwrite.
      if (i % 2 == 0 && !payload.empty()) {
        payload[0] = static_cast<std::uint8_t>(0xA0 | (rng() % 8));
      }
      Reply r = tolk_host::exchange(sub, payload);
      ASSERT_EQ(r.frame_status, 0) << "sub " << int(sub);
      // Only the presence of a status is required, because some sub-commands may well accept a
      // random payload.
      ASSERT_TRUE(r.has(0)) << "sub " << int(sub);
    }
  }
  // After 800 payloads the engine must still answer an ordinary request.
  EXPECT_EQ(exchange(GET_INFO, {}).status(), OK);
}

TEST(TolkRefusals, BadPointsAreRefused) {
  Device dev;
  // The agreement has to exist: without one the same request is refused with the same status, and
  // the test would say nothing about the point.
  Agreement a;
  // Length 65 and head 04 are right for an uncompressed point, and the IV and ciphertext below
  // have valid sizes, so the coordinates are what is left to refuse.
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  Reply r =
      exchange(UV_AUTHENTICATE,
               cb::map({{2, cb::bytes(off_curve)}, {3, cb::bytes(16, 0)}, {4, cb::bytes(32, 0)}}));
  EXPECT_EQ(r.status(), INVALID_PARAM);
}

// ---- PIN ---------------------------------------------------------------------------

TEST(TolkPin, PlainRetriesCountDownResetAndLockAtZero) {
  Device dev;
  EXPECT_EQ(exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kPin)}})).status(), UV_NOT_SET);
  set_pin();
  // Set-up never replaces an existing PIN; a change goes through AUTH_UPDATE with a token MAC.
  EXPECT_EQ(exchange(AUTH_SETUP, cb::map({{1, cb::bytes(kWrongPin)}})).status(), UV_ALREADY_SET);
  EXPECT_EQ(exchange(GET_INFO, {}).u(9), 1u);

  Reply wrong = exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kWrongPin)}}));
  // Key 2 counts the tries left, here 8 less one, and key 1 would hold the token, which a wrong
  // PIN must not yield.
  EXPECT_EQ(wrong.status(), UV_REQUIRED);
  EXPECT_EQ(wrong.u(2), 7u);
  EXPECT_FALSE(wrong.has(1));
  Reply good = exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kPin)}}));
  EXPECT_EQ(good.status(), OK);
  EXPECT_EQ(good.u(2), 8u) << "success restores the retries";
  EXPECT_EQ(good.bytes(1).size(), 32u);

  // Seven wrong PINs report 7 down to 1. The eighth, after the loop, reports 0 and changes the
  // status from UV_REQUIRED to UV_LOCKED.
  for (std::uint64_t left = 7; left >= 1; --left) {
    Reply r = exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kWrongPin)}}));
    EXPECT_EQ(r.status(), UV_REQUIRED);
    EXPECT_EQ(r.u(2), left);
  }
  Reply last = exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kWrongPin)}}));
  EXPECT_EQ(last.status(), UV_LOCKED);
  EXPECT_EQ(last.u(2), 0u);
  Reply locked = exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kPin)}}));
  EXPECT_EQ(locked.status(), UV_LOCKED) << "the right PIN does not unlock";
  EXPECT_EQ(exchange(GET_INFO, {}).u(9), 2u);
  // A token handed out before the lock is of no use after it either.
  EXPECT_EQ(manage(good.bytes(1), "k", 1).status(), UV_LOCKED);
}

TEST(TolkPin, EncryptedSetupVerificationAndChangeUnderOneAgreement) {
  Device dev;
  {
    Agreement a;
    Bytes iv = random(16);
    // Encrypted set-up replaces the plain hash in key 1 with the host's public key, the IV and the
    // ciphertext in keys 2 to 4.
    EXPECT_EQ(exchange(AUTH_SETUP, cb::map({{2, cb::bytes(a.host.pub())},
                                            {3, cb::bytes(iv)},
                                            {4, cb::bytes(aes(true, a.key(), iv, kPin))}}))
                  .status(),
              OK);
  }
  EXPECT_EQ(plain_token().size(), 32u) << "the encrypted set-up stored the decrypted hash";

  Agreement a;
  Bytes token;
  Reply r = encrypted_verify(a, kPin, &token);
  ASSERT_EQ(r.status(), OK);
  EXPECT_EQ(r.u(2), 8u);
  // Over the channel the token arrives as an IV and a ciphertext instead of in key 1. The
  // ciphertext is as long as the token, 32 bytes, so no padding block is added.
  EXPECT_EQ(r.bytes(3).size(), 16u);
  EXPECT_EQ(r.bytes(4).size(), 32u);
  EXPECT_EQ(manage(token, "proof", 1).status(), OK) << "the decrypted token works";

  Bytes new_pin = sha256(B("98765"));
  Bytes iv = random(16);
  // In AUTH_UPDATE key 1 is the MAC and key 2 the plain hash, so the channel fields move up to
  // keys 3 to 5.
  Reply update = exchange(AUTH_UPDATE, cb::map({{1, cb::bytes(token_mac(token, AUTH_UPDATE))},
                                                {3, cb::bytes(a.host.pub())},
                                                {4, cb::bytes(iv)},
                                                {5, cb::bytes(aes(true, a.key(), iv, new_pin))}}));
  EXPECT_EQ(update.status(), OK);
  // The old PIN costs one try, and the successful verification on the next line restores all 8.
  // That is why the wrong PIN at the end of the test leaves 7 and not 6.
  EXPECT_EQ(exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(kPin)}})).status(), UV_REQUIRED);
  EXPECT_EQ(plain_token(new_pin).size(), 32u);

  // The agreement is gone after the change: a second use is refused.
  EXPECT_EQ(encrypted_verify(a, new_pin, nullptr).status(), INVALID_PARAM);
  // A wrong PIN over the channel counts like a plain one.
  Agreement b;
  // By now kPin is the old PIN, and therefore the wrong one.
  Reply wrong = encrypted_verify(b, kPin, nullptr);
  EXPECT_EQ(wrong.status(), UV_REQUIRED);
  EXPECT_EQ(wrong.u(2), 7u);
}

TEST(TolkPin, PlainChangeNeedsTheTokenMac) {
  Device dev;
  set_pin();
  Bytes token = plain_token();
  Bytes new_pin = sha256(B("5555"));
  EXPECT_EQ(exchange(AUTH_UPDATE, cb::map({{1, cb::bytes(token_mac(token, ASK_MANAGE))},
                                           {2, cb::bytes(new_pin)}}))
                .status(),
            UV_REQUIRED)
      << "a MAC over another sub-command";
  // The same request with the right MAC succeeds, so the first refusal was due to the MAC alone
  // and left the token usable.
  EXPECT_EQ(exchange(AUTH_UPDATE, cb::map({{1, cb::bytes(token_mac(token, AUTH_UPDATE))},
                                           {2, cb::bytes(new_pin)}}))
                .status(),
            OK);
  EXPECT_EQ(plain_token(new_pin).size(), 32u);
}

}  // namespace
