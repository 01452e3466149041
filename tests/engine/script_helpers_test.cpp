// The text helpers for scripting languages against the scripted device: the
// frames they send, the texts they return, and when they close the interface.
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "cipher_fixture.h"

namespace hexra::engine_test {
namespace {

using hexra::test::glue;

// Lower-case digits, high half first, so 0x0A gives "0a" with its leading zero. Expected texts are
// built with it apart from the helpers under test.
std::string hex(const Bytes &b) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (const std::uint8_t v : b) {
    s.push_back(digits[v >> 4]);
    s.push_back(digits[v & 0x0F]);
  }
  return s;
}

// Stores the value low byte first. The checked access makes a wrong offset throw instead of
// writing past the payload.
void put32(Bytes &p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// ECDSA sign reply (156 bytes): [6..9] qlen, [10..81] r, [82..153] s.
Bytes sign_reply(std::uint32_t qlen, const Bytes &r, const Bytes &s) {
  // Payload index 0 is reply byte 6, so r at 10 goes to index 4 and s at 82 to index 76. Each has
  // room for 72 bytes; a longer r would run into s.
  Bytes p(148, 0);
  put32(p, 0, qlen);
  std::copy(r.begin(), r.end(), p.begin() + 4);
  std::copy(s.begin(), s.end(), p.begin() + 76);
  return p;
}

// Public-key reply (157 bytes): [7..10] qlen, [11..82] x, [83..154] y.
Bytes pubkey_reply(std::uint32_t qlen, const Bytes &x, const Bytes &y) {
  // This reply has one more byte in front, reply byte 6, left 0 here. The length therefore starts
  // at index 1, x at 5 and y at 77.
  Bytes p(149, 0);
  put32(p, 1, qlen);
  std::copy(x.begin(), x.end(), p.begin() + 5);
  std::copy(y.begin(), y.end(), p.begin() + 77);
  return p;
}

// Longer than the 32 bytes a text has room for, so the tests can claim up to 48 bytes and still
// have distinct data there, and copying too much shows up.
const Bytes kR = pattern(48, 0xA0), kS = pattern(48, 0x10);
const Bytes kX = pattern(48, 0x30), kY = pattern(48, 0xC8);
const std::string kDigest = hex(pattern(32, 0x01));

// Frames (feature / sub, total, reply).
constexpr FrameShape kSetCurve{7, 0, 9, 8}, kGenSprk{7, 1, 141, 8}, kGenPuk{7, 3, 10, 157},
    kSign{7, 7, 154, 156}, kVerify{7, 8, 372, 8}, kClearKey{1, 3, 14, 8}, kRandWords{0, 2, 9, 264},
    kUid{0, 1, 9, 40};

class ScriptHelpers : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // With the interface open at the start, finding it closed afterwards means that the helper
    // closed it.
    glue().open = true;  // the caller opened the interface
  }
  static bool closed() { return !glue().open; }
};

// The call takes no serial, so the log is where the default one can be seen.
TEST_F(ScriptHelpers, InterfaceWithTheDefaultSerial) {
  glue().open = false;
  EXPECT_EQ(vorn_cmd_iface_init_py(), SUCCESS);
  EXPECT_EQ(vorn_cmd_iface_deinit_py(), SUCCESS);
  EXPECT_EQ(glue().calls,
            (std::vector<std::string>{std::string("init ") + HEXRA_DEFAULT_SERIAL, "deinit"}));
}

// Zero words still cost an exchange and give an allocated empty text. A count over 64 sends
// nothing and gives no text, yet closes the interface all the same.
TEST_F(ScriptHelpers, RandomText) {
  struct Case {
    std::uint32_t words;
    std::uint32_t status;
    const char *text;  // nullptr: no text allocated
    bool closes;
  };
  // The bytes run from f9 through ff and wrap to 00, giving "f9fafbfcfdfeff00", which also checks
  // that zeros keep both digits. The string is named because the table keeps a pointer into it.
  const std::string two_words = hex(pattern(8, 0xF9));
  const Case cases[] = {
      {2, SUCCESS, two_words.c_str(), false},
      {0, SUCCESS, "", false},
      {65, E_PARAM, nullptr, true},
      {0xFFFFFFFFu, E_PARAM, nullptr, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.words << " words");
    dev().reset();
    glue().open = true;
    dev().reply(pattern(258, 0xF9));
    // Starts as a non-null value, so a null afterwards proves that the helper stored it.
    char *text = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(vorn_rand_py(c.words, &text), c.status);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
      EXPECT_TRUE(sent().empty());
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), c.text);
      expect_shape(0, kRandWords);
      EXPECT_EQ(frame(0)[6], c.words);
    }
    EXPECT_EQ(closed(), c.closes);
    // The caller owns the text. After a refusal it is null, which free accepts.
    std::free(text);
  }
}

// Unlike a refused count, a failed exchange leaves an allocated empty text that still has to be
// freed, along with the device's status and a closed interface.
TEST_F(ScriptHelpers, RandomTextWhenTheDeviceFails) {
  dev().fail(0x33);
  char *text = nullptr;
  EXPECT_EQ(vorn_rand_py(2, &text), 0x33u);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(closed());
  std::free(text);
}

TEST_F(ScriptHelpers, IdentityText) {
  dev().reply(pattern(34, 0xE0));
  const std::string uid = vorn_get_uid_py();
  EXPECT_EQ(uid, hex(pattern(32, 0xE0)));
  EXPECT_EQ(uid.size(), 64u);
  expect_shape(0, kUid);
  EXPECT_EQ(frame(0)[6], 0) << "selector 0";
  EXPECT_FALSE(closed());

  dev().fail(E_IO_READ);
  // Failure gives an empty text rather than null, so it cannot be told by a null check; the closed
  // interface is the other sign.
  EXPECT_STREQ(vorn_get_uid_py(), "");
  EXPECT_TRUE(closed());
}

// A null digest is reported like one of the wrong length. All these refusals happen before the
// first frame and leave the interface open, unlike a failure at the device.
TEST_F(ScriptHelpers, DigestTextMustBe64HexDigits) {
  for (const char *digest : std::initializer_list<const char *>{"", "0", nullptr}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vorn_sign_py(digest, 0, "s", "i"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid message digest length\n");
  }
  const std::string short_digest = kDigest.substr(0, 63);
  const std::string long_digest = kDigest + "0";
  // One digit short and one too many, the nearest misses around 64.
  for (const std::string &d : {short_digest, long_digest}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vorn_sign_py(d.c_str(), 0, "s", "i"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid message digest length\n");
  }
  // The length is right here, so the digit check is reached and gives its own message.
  std::string not_hex = kDigest;
  not_hex[10] = 'g';
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vorn_sign_py(not_hex.c_str(), 0, "s", "i"), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid message digest\n");
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(closed());
}

// One call makes six exchanges, and the replies must be queued in that order: curve, derivation,
// signature, public key, verification, clear. The key is cleared last because signing, reading the
// public key and verifying come before it.
TEST_F(ScriptHelpers, SignSendsTheDerivationAndClearsAVerifiedKey) {
  ack(2);                                 // curve, derivation
  dev().reply(sign_reply(32, kR, kS));    // sign
  dev().reply(pubkey_reply(32, kX, kY));  // public key
  ack(2);                                 // verify, clear
  // The last four digits are upper case to show that both cases are accepted. They are digits 60
  // to 63, so they replace digest bytes 30 and 31 with AB and CD.
  const std::string upper = hex(pattern(32, 0x01)).substr(0, 60) + "ABCD";
  const char *text = vorn_sign_py(upper.c_str(), 0x17, "salt!", "some info");
  ASSERT_NE(text, nullptr);
  // The reply gives a length of 32, so only that much of each 48-byte value counts: twice 32 bytes
  // at two digits each make 128.
  EXPECT_EQ(std::string(text), hex(slice(kR, 0, 32)) + hex(slice(kS, 0, 32)));
  EXPECT_EQ(std::string(text).size(), 128u);
  EXPECT_FALSE(closed());
  ASSERT_EQ(sent().size(), 6u);

  expect_shape(0, kSetCurve);
  EXPECT_EQ(frame(0)[6], 0x17);
  // [6] slot, [7] source, [8] salt length, [9..] salt, [73] info length,
  // [74..] info, [138] hash identifier.
  expect_shape(1, kGenSprk);
  const Bytes &g = frame(1);
  EXPECT_EQ(g[6], 14);
  EXPECT_EQ(g[7], 1);
  EXPECT_EQ(g[8], 5);
  EXPECT_EQ(slice(g, 9, 5), (Bytes{'s', 'a', 'l', 't', '!'}));
  EXPECT_EQ(g[73], 9);
  EXPECT_EQ(slice(g, 74, 9), (Bytes{'s', 'o', 'm', 'e', ' ', 'i', 'n', 'f', 'o'}));
  EXPECT_EQ(g[138], 3);
  // Sign: [6..9] digest length, [10..41] digest, [74] key type, [75..78] slot, [79] no nonce.
  expect_shape(2, kSign);
  const Bytes &s = frame(2);
  EXPECT_EQ(u32_at(s, 6), 32u);
  Bytes digest = pattern(32, 0x01);
  digest[30] = 0xAB;
  digest[31] = 0xCD;
  EXPECT_EQ(slice(s, 10, 32), digest);
  EXPECT_EQ(s[74], 6);
  EXPECT_EQ(u32_at(s, 75), 14u);
  EXPECT_EQ(s[79], 0);
  // Public key of key type 6, slot 14.
  expect_shape(3, kGenPuk);
  EXPECT_EQ(frame(3)[6], 6);
  EXPECT_EQ(frame(3)[7], 14);
  // Verify: the signature, the digest and that public key.
  expect_shape(4, kVerify);
  const Bytes &v = frame(4);
  EXPECT_EQ(u32_at(v, 6), 32u);
  EXPECT_EQ(slice(v, 10, 32), slice(kR, 0, 32));
  EXPECT_EQ(slice(v, 82, 32), slice(kS, 0, 32));
  EXPECT_EQ(slice(v, 158, 32), digest);
  EXPECT_EQ(slice(v, 226, 32), slice(kX, 0, 32));
  // Clear key type 6, slot 14, 32 bits.
  expect_shape(5, kClearKey);
  // Type and slot take one byte each, then the bit count follows low byte first.
  EXPECT_EQ(slice(frame(5), 6, 6), (Bytes{6, 14, 32, 0, 0, 0}));
}

// Null salt and info count as empty: the derivation still runs, with both lengths 0.
TEST_F(ScriptHelpers, SignWithoutSaltOrInfo) {
  ack(2);
  dev().reply(sign_reply(32, kR, kS));
  dev().reply(pubkey_reply(32, kX, kY));
  ack(2);
  ASSERT_NE(vorn_sign_py(kDigest.c_str(), 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(frame(1)[8], 0);
  EXPECT_EQ(frame(1)[73], 0);
}

// The signature is returned even when its verification fails, so the text alone does not tell the
// outcome. What differs is the closed interface and the missing sixth frame, which leaves the
// derived key in its slot.
TEST_F(ScriptHelpers, UnverifiedSignatureKeepsTheKeyAndClosesTheInterface) {
  ack(2);
  dev().reply(sign_reply(32, kR, kS));
  dev().reply(pubkey_reply(32, kX, kY));
  dev().fail(0x71);  // the device rejects the signature
  const char *text = vorn_sign_py(kDigest.c_str(), 0, "s", "i");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).size(), 128u);
  EXPECT_TRUE(closed());
  ASSERT_EQ(sent().size(), 5u) << "no clear";
}

// Texts are laid out for 32-byte coordinates: a longer one is not written
// (it would run past the buffer); none at all gives the empty text too.
TEST_F(ScriptHelpers, CoordinatesTheTextsCannotHold) {
  // 33 is the first length over the limit, 48 is well beyond it, and 0 means there is nothing to
  // write.
  for (const std::uint32_t qlen : {33u, 48u, 0u}) {
    SCOPED_TRACE(::testing::Message() << "qlen " << qlen);
    dev().reset();
    glue().open = true;
    ack(2);
    dev().reply(sign_reply(qlen, kR, kS));
    dev().reply(pubkey_reply(qlen, kX, kY));
    ack(2);
    const char *sig = vorn_sign_py(kDigest.c_str(), 0, "s", "i");
    ASSERT_NE(sig, nullptr);
    EXPECT_STREQ(sig, "");
    // The public-key helper goes through a shorter sequence of its own, so the device is scripted
    // afresh instead of using what the signing left queued.
    dev().reset();
    glue().open = true;
    ack(2);
    dev().reply(pubkey_reply(qlen, kX, kY));
    ack();
    EXPECT_STREQ(vorn_get_pubkey_py(0, "s", "i"), "");
  }
}

// Nothing is padded to 32 bytes: with 28-byte values s starts at digit 56, directly after r, and
// the text has 112 digits.
TEST_F(ScriptHelpers, ShorterCoordinatesFollowOneAnother) {
  ack(2);
  dev().reply(sign_reply(28, kR, kS));
  dev().reply(pubkey_reply(28, kX, kY));
  ack(2);
  EXPECT_EQ(std::string(vorn_sign_py(kDigest.c_str(), 0, "s", "i")),
            hex(slice(kR, 0, 28)) + hex(slice(kS, 0, 28)));
}

// The text is "04", the usual mark of an uncompressed point, then x and y: 2 + 64 + 64 = 130
// digits. The derived key is cleared here too, as the fourth frame.
TEST_F(ScriptHelpers, PublicKeyText) {
  ack(2);
  dev().reply(pubkey_reply(32, kX, kY));
  ack();
  const std::string text = vorn_get_pubkey_py(0x17, "salt", "info");
  EXPECT_EQ(text.size(), 130u);
  EXPECT_EQ(text, "04" + hex(slice(kX, 0, 32)) + hex(slice(kY, 0, 32)));
  ASSERT_EQ(sent().size(), 4u);
  expect_shape(1, kGenSprk);
  expect_shape(2, kGenPuk);
  expect_shape(3, kClearKey);
  EXPECT_FALSE(closed());
}

// A refused derivation does not stop the helper: it still asks for the public key and returns its
// text. The failure shows only in the closed interface and the clear that is left out.
TEST_F(ScriptHelpers, PublicKeyAfterAFailedDerivation) {
  ack();
  dev().fail(0x66);  // derivation refused
  dev().reply(pubkey_reply(32, kX, kY));
  const std::string text = vorn_get_pubkey_py(0, "salt", "info");
  EXPECT_EQ(text.size(), 130u);
  EXPECT_TRUE(closed());
  EXPECT_EQ(sent().size(), 3u) << "no clear";
}

}  // namespace
}  // namespace hexra::engine_test
