// The encrypted user-verification channel: the key schedule against RFC 5869,
// PIN encryption, the argument checks of a signing session, and full round
// trips against a fake HSM that runs its side of the channel.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/channel_crypto.h"
#include "client/tolk_error.h"
#include "client/uv_session.h"
#include "crypto_hsm.h"
#include "fake_library.h"

namespace hexra::client {
namespace {

using test::FakeLibrary;

// Two hex digits make one byte, so "e7b3" gives 0xE7, 0xB3. The bound i + 1 < size drops an odd
// last digit instead of reading past the end, and stoul throws for a pair that does not start with
// a hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies the key or token into an ordinary Bytes so that EXPECT_EQ can compare it with the
// expected value.
Bytes plain(const SecureBytes &s) { return Bytes(s.begin(), s.end()); }

// Two independent checks: a fixed answer worked out outside this code base, then agreement with
// the helper that the fake HSM derives its own keys with. If the info string changed on one side
// only, the second check would fail.
TEST(ChannelKey, IsRfc5869HkdfWithZeroSaltAndTheChannelInfo) {
  Bytes secret(32);
  for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
  // Computed with Python's hmac module: PRK = HMAC(0^32, IKM), T1 = HMAC(PRK, info || 0x01).
  EXPECT_EQ(plain(crypto::channel_key(secret)),
            from_hex("e7b333f479cf416d1da46f05d5ee7be06eb79c5825d23347e2488de2ba9bf43c"));
  const Bytes other(32, 0xA5);
  EXPECT_EQ(plain(crypto::channel_key(other)), test::hkdf_zero_salt(other, "TOLK-uv-aes-v2"));
}

// The PIN travels as its SHA-256 hash under AES-256-CBC. The hash is exactly two cipher blocks, so
// the ciphertext is 32 bytes with no padding block. The same PIN and key must still give different
// ciphertexts, which only a new IV per call brings about.
TEST(EncryptPin, FreshIvEachTimeAndTheHashInside) {
  const Bytes key(32, 0x3C);
  const crypto::EncryptedPin a = crypto::encrypt_pin("123456", key);
  const crypto::EncryptedPin b = crypto::encrypt_pin("123456", key);
  ASSERT_EQ(a.iv.size(), 16u);
  ASSERT_EQ(a.enc.size(), 32u);
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.enc, b.enc);
  EXPECT_EQ(test::aes_cbc(key, a.iv, a.enc, false), test::sha256_of("123456"));
  EXPECT_EQ(test::aes_cbc(key, b.iv, b.enc, false), test::sha256_of("123456"));

  // An empty PIN has a full 32-byte hash too, so it needs no special case and its ciphertext has
  // the usual size.
  const crypto::EncryptedPin empty = crypto::encrypt_pin("", key);
  EXPECT_EQ(test::aes_cbc(key, empty.iv, empty.enc, false),
            from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// Each case breaks a rule that can be judged from the arguments alone, and the exact message shows
// which rule fired. The case with both an empty label and a window of -1 fixes the order of the
// checks.
TEST(OpenSigningSession, ArgumentErrorsComeBeforeAnyDeviceCommand) {
  struct Case {
    std::string label;
    std::uint8_t policy;
    std::int64_t uv_window;
    std::int64_t up_window;
    const char *message;
  };
  // U+00E9 takes two bytes in UTF-8, so twelve of them are 12 characters but 24 bytes. This label
  // is refused only if the limit counts bytes.
  std::string twelve_two_byte;
  for (int i = 0; i < 12; ++i) twelve_two_byte += "\xC3\xA9";
  // The values sit just outside the limits: 24 bytes against 23, and -1 and 0x100000000 on either
  // side of the uint32 range. The windows are int64 so that such values reach the check without
  // being wrapped.
  const std::vector<Case> cases = {
      {"", UP_POLICY_NONE, 0, 0, "ASK label must be 1..23 bytes"},
      {std::string(24, 'k'), UP_POLICY_NONE, 0, 0, "ASK label must be 1..23 bytes"},
      {twelve_two_byte, UP_POLICY_NONE, 0, 0, "ASK label must be 1..23 bytes"},
      {"", UP_POLICY_NONE, -1, 1, "ASK label must be 1..23 bytes"},  // the label goes first
      {"k", UP_POLICY_NONE, -1, 0, "UV window must be a uint32 value"},
      {"k", UP_POLICY_NONE, 0x100000000, 0, "UV window must be a uint32 value"},
      {"k", UP_POLICY_CACHED, 0, -1, "UP window must be a uint32 value"},
      {"k", UP_POLICY_CACHED, 0, 0x100000000, "UP window must be a uint32 value"},
      {"k", UP_POLICY_NONE, 0, 1, "UP window is only valid for CACHED policy"},
      {"k", UP_POLICY_DIRECT, 0, 1, "UP window is only valid for CACHED policy"},
  };
  FakeLibrary lib;  // no entry point set: any call fails the test
  TolkDevice dev(lib.binding());
  for (const Case &c : cases) {
    try {
      open_signing_session(dev, "1234", c.label, c.policy, c.uv_window, c.up_window);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(lib.calls.empty());
}

// An unusable policy value is an argument error, while a valid one that the device does not offer
// is a TolkError. In both cases the capabilities query is the only call recorded, so no key
// agreement has started and no PIN data has been sent.
TEST(OpenSigningSession, PolicyIsCheckedAgainstTheCapabilities) {
  FakeLibrary lib;
  test::CryptoHsm hsm(lib);
  TolkDevice dev(lib.binding());

  try {
    open_signing_session(dev, "1234", "k", UP_POLICY_DEVICE_DEFAULT);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "invalid UP policy");
  }
  EXPECT_EQ(lib.calls, std::vector<std::string>{"hexra_tolk_get_session_capabilities"});

  lib.calls.clear();
  // The fake reads sign_policies at the time of each call, so clearing the NONE bit here takes
  // effect on the next query.
  hsm.sign_policies = SIGN_POLICY_DIRECT | SIGN_POLICY_CACHED;
  try {
    open_signing_session(dev, "1234", "k", UP_POLICY_NONE);
    ADD_FAILURE() << "accepted";
  } catch (const TolkError &e) {
    EXPECT_STREQ(e.what(), "device does not support requested UP policy");
    // The client raises this error itself after a successful query, so it carries neither a
    // transport code nor a device status.
    EXPECT_EQ(e.transport(), 0);
    EXPECT_EQ(e.tolk_st(), std::nullopt);
  }
  EXPECT_EQ(lib.calls, std::vector<std::string>{"hexra_tolk_get_session_capabilities"});
}

// The order of the members matters: hsm installs its handlers in lib, and dev is built on lib's
// binding. Destruction runs in reverse, so dev goes first, while the other two still exist.
class ChannelRoundTrip : public ::testing::Test {
 protected:
  FakeLibrary lib;
  test::CryptoHsm hsm{lib};
  TolkDevice dev{lib.binding()};
};

TEST_F(ChannelRoundTrip, SetVerifyAndChangeThePin) {
  auth_setup(dev, "2468");
  EXPECT_EQ(hsm.pin_hash, test::sha256_of("2468"));
  EXPECT_EQ(plain(uv_token_for_pin(dev, "2468")), hsm.token);

  // The fake starts with 8 retries and takes one off for a wrong PIN, hence 7 in both the message
  // and the field.
  try {
    uv_token_for_pin(dev, "1111");
    ADD_FAILURE() << "wrong PIN accepted";
  } catch (const TolkError &e) {
    EXPECT_STREQ(e.what(), "uv_authenticate_enc: tolk UV_REQUIRED (retries 7)");
    EXPECT_EQ(e.retries(), 7u);
  }

  lib.calls.clear();
  auth_update(dev, "2468", "13579");
  // One key agreement serves both steps: the old PIN is exchanged for a token, and the new PIN is
  // then sent under the same device key. A second agreement in between would replace that key in
  // the fake.
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"hexra_tolk_get_key_agreement",
                                                 "hexra_tolk_uv_authenticate_enc",
                                                 "hexra_tolk_auth_update_enc"}));
  EXPECT_EQ(hsm.pin_hash, test::sha256_of("13579"));
  EXPECT_THROW(uv_token_for_pin(dev, "2468"), TolkError);
  EXPECT_EQ(plain(uv_token_for_pin(dev, "13579")), hsm.token);
}

TEST_F(ChannelRoundTrip, SigningSessionCarriesTheDevicesToken) {
  auth_setup(dev, "");  // an empty PIN is hashed and sent like any other
  // 23 bytes is the longest label allowed, so this also shows that no byte is cut off on the way
  // to the device and into the session.
  const std::string label(23, 'w');
  lib.calls.clear();
  const SignSession session = open_signing_session(dev, "", label);
  EXPECT_EQ(lib.calls,
            (std::vector<std::string>{
                "hexra_tolk_get_session_capabilities", "hexra_tolk_get_key_agreement",
                "hexra_tolk_derive_session_keys", "hexra_tolk_uv_authenticate_session_enc",
                "hexra_tolk_sign_session_init"}));
  EXPECT_EQ(Bytes(session->token, session->token + 32), hsm.token);
  EXPECT_EQ(std::string(session->ask_label), label);
  EXPECT_EQ(session->next_sequence, 1u);
  EXPECT_EQ(hsm.last_label, label);
  EXPECT_EQ(hsm.last_options.requested_up_policy, UP_POLICY_NONE);

  // The two windows get different values, so swapping them on the way to the device would show up
  // below.
  const SignSession cached = open_signing_session(dev, "", "k", UP_POLICY_CACHED, 60000, 1);
  EXPECT_EQ(hsm.last_options.requested_uv_window_ms, 60000u);
  EXPECT_EQ(hsm.last_options.requested_up_window_ms, 1u);
  EXPECT_EQ(cached->up_policy, UP_POLICY_CACHED);

  // The two sessions opened above used the right PIN and cost no retry, so this first wrong one
  // takes the count from 8 to 7.
  try {
    open_signing_session(dev, "0000", "k");
    ADD_FAILURE() << "wrong PIN accepted";
  } catch (const TolkError &e) {
    EXPECT_STREQ(e.what(), "uv_authenticate_session_enc: tolk UV_REQUIRED (retries 7)");
    EXPECT_EQ(e.tolk_st(), TOLK_UV_REQUIRED);
  }
}

TEST_F(ChannelRoundTrip, ADeviceKeyOffTheCurveStopsTheAgreement) {
  // 65 bytes starting with 0x04 have the shape of an uncompressed point, so the length and prefix
  // look right and the coordinates themselves have to be rejected.
  hsm.bad_public_key = Bytes(65, 0x01);
  hsm.bad_public_key[0] = 0x04;
  lib.calls.clear();
  EXPECT_THROW(uv_token_for_pin(dev, "1234"), ChannelError);
  EXPECT_THROW(auth_setup(dev, "1234"), ChannelError);
  // The agreement must fail before anything encrypted under its result goes out, so neither PIN
  // command may have been called.
  EXPECT_EQ(lib.count("hexra_tolk_uv_authenticate_enc"), 0);
  EXPECT_EQ(lib.count("hexra_tolk_auth_setup_enc"), 0);
}

}  // namespace
}  // namespace hexra::client
