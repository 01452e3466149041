// TolkDevice over a fake library: the texts and fields of every failure, the
// buffer conventions, and the handle's lifecycle.
#include <cstring>
#include <cwchar>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/tolk_device.h"
#include "client/tolk_error.h"
#include "fake_library.h"

namespace hexra::client {
namespace {

using test::Answer;
using test::answer;
using test::FakeLibrary;

// The inputs have the lengths the methods expect and a different fill byte each, so a hook that
// compares contents notices swapped arguments.
const Bytes kToken(32, 0x11);
const Bytes kHash(32, 0x22);
const Bytes kPub(65, 0x04);
const Bytes kIv(16, 0x33);

class TolkDeviceTest : public ::testing::Test {
 protected:
  // Declared before dev on purpose. Members are constructed in this order and destroyed in
  // reverse, so the fake that the binding reaches exists for the device's whole life.
  FakeLibrary lib;
  TolkDevice dev{lib.binding()};
};

// Runs f, expecting a TolkError; returns it.
TolkError tolk_error_of(const std::function<void()> &f) {
  try {
    f();
  } catch (const TolkError &e) {
    // Returned by value for checks on the text and the fields. Other exception types, such as
    // std::invalid_argument, are not caught and fail the test.
    return e;
  }
  ADD_FAILURE() << "no TolkError";
  // Lets the test run on after the recorded failure; the comparisons that follow then fail too.
  return TolkError("none");
}

// One method with the common result check: how to make its entry point
// answer, and how to call it.
struct CommonCase {
  // The name the error text must start with. It follows the entry point, so it can differ from the
  // C++ method's name.
  const char *what;
  std::function<void(FakeLibrary &, Answer)> arrange;
  std::function<void(TolkDevice &)> call;
};

// The arguments after the hook become the body of a lambda in which d is the device, so a braced
// block works as well as a single call. The hook must take the status byte as its last parameter,
// because answer() writes there.
#define COMMON_CASE(what, hook, ...)                                                              \
  CommonCase {                                                                                    \
    what, [](FakeLibrary &l, Answer a) { answer(l.hook, a); }, [](TolkDevice &d) { __VA_ARGS__; } \
  }

// Methods that check their results in another way, such as the PIN verifications and the session
// requests, have tests of their own below. The last two entries call the same C++ method: with
// user info it goes to the _ex entry point, and errors carry that name.
std::vector<CommonCase> common_cases() {
  return {
      COMMON_CASE("get_info", hexra_tolk_get_info, d.get_info()),
      COMMON_CASE("get_session_capabilities", hexra_tolk_get_session_capabilities,
                  d.get_session_capabilities()),
      COMMON_CASE("device_init", hexra_tolk_device_init, d.device_init()),
      COMMON_CASE("cert_inject", hexra_tolk_cert_inject, d.cert_inject(CERT_ORG, kHash)),
      COMMON_CASE("cert_chain_status", hexra_tolk_cert_chain_status, d.cert_chain_status()),
      COMMON_CASE("cert_chain_lock", hexra_tolk_cert_chain_lock, d.cert_chain_lock(kToken)),
      COMMON_CASE("cert_read", hexra_tolk_cert_read, d.cert_read(CERT_ORG)),
      COMMON_CASE("dik_pubkey_read", hexra_tolk_dik_pubkey_read, d.dik_pubkey_read()),
      COMMON_CASE("auth_setup", hexra_tolk_auth_setup, d.auth_setup(kHash)),
      COMMON_CASE("auth_update", hexra_tolk_auth_update, d.auth_update(kToken, kHash)),
      COMMON_CASE("auth_setup_enc", hexra_tolk_auth_setup_enc, d.auth_setup_enc(kPub, kIv, kHash)),
      COMMON_CASE("auth_update_enc", hexra_tolk_auth_update_enc,
                  d.auth_update_enc(kToken, kPub, kIv, kHash)),
      COMMON_CASE("get_key_agreement", hexra_tolk_get_key_agreement, d.get_key_agreement()),
      COMMON_CASE("ask_list", hexra_tolk_ask_list, d.ask_list()),
      COMMON_CASE("ask_get_info", hexra_tolk_ask_get_info, d.ask_get_info("k")),
      COMMON_CASE("ask_attestation", hexra_tolk_ask_attestation, d.ask_attestation("k", kIv)),
      COMMON_CASE("dik_attestation", hexra_tolk_dik_attestation, d.dik_attestation(kIv)),
      COMMON_CASE("get_counter", hexra_tolk_get_counter, d.get_counter(CTR_DIK)),
      COMMON_CASE("ask_sign", hexra_tolk_ask_sign, d.ask_sign(kToken, "k", kHash)),
      COMMON_CASE("ask_sign_session", hexra_tolk_ask_sign_session,
                  {
                    SignSessionT s{};
                    d.ask_sign_session(s, kHash);
                  }),
      COMMON_CASE("ask_manage", hexra_tolk_ask_manage, d.ask_manage(kToken, "k", ASK_ACT_GENERATE)),
      COMMON_CASE("ask_manage_ex", hexra_tolk_ask_manage_ex,
                  d.ask_manage(kToken, "k", ASK_ACT_GENERATE, KEY_ECDSA_P256,
                               ByteView(Bytes(ASK_USER_INFO_LEN, 1)))),
  };
}

TEST_F(TolkDeviceTest, CommonResultCheckNamesTheMethod) {
  struct Outcome {
    Answer answer;
    std::string suffix;  // after "<what>: "
    std::int32_t transport;
    std::optional<std::uint8_t> tolk_st;
  };
  // A nonzero return value decides first: the status byte is then left out of the error, even when
  // it says OK as in the second row. That row also shows the value read as signed, 0xFFFFFFFF
  // becoming -1. With a return value of 0 the byte decides, and one without a name is printed in
  // hex, 200 as 0xc8.
  const std::vector<Outcome> outcomes = {
      {{21, -1}, "transport error (status 21)", 21, std::nullopt},
      {{0xFFFFFFFFu, 0}, "transport error (status -1)", -1, std::nullopt},
      {{0, 6}, "tolk ASK_NOT_FOUND", 0, 6},
      {{0, 200}, "tolk 0xc8", 0, 200},
      {{0, -1}, "tolk 0xff", 0, 255},  // the byte keeps its preset
  };
  for (const CommonCase &c : common_cases()) {
    for (const Outcome &o : outcomes) {
      SCOPED_TRACE(std::string(c.what) + " -> " + o.suffix);
      // Replaces the hook of the previous round, so one device and one fake serve all
      // combinations.
      c.arrange(lib, o.answer);
      const TolkError e = tolk_error_of([&] { c.call(dev); });
      EXPECT_EQ(e.what(), std::string(c.what) + ": " + o.suffix);
      EXPECT_EQ(e.transport(), o.transport);
      EXPECT_EQ(e.tolk_st(), o.tolk_st);
      // Only the methods that verify a PIN carry a retry count.
      EXPECT_EQ(e.retries(), std::nullopt);
    }
    // With both statuses 0 the call must succeed although the hook writes no output: lengths and
    // counts stay 0 and the records stay as they were prepared.
    c.arrange(lib, {0, 0});
    EXPECT_NO_THROW(c.call(dev)) << c.what;
  }
}

TEST(StatusName, TableAndHex) {
  EXPECT_EQ(status_name(0), "OK");
  EXPECT_EQ(status_name(3), "UV_REQUIRED");
  EXPECT_EQ(status_name(18), "CHAIN_INCOMPLETE");
  EXPECT_EQ(status_name(113), "DEV_INTERNAL_KDF_HMAC");
  EXPECT_EQ(status_name(127), "INTERNAL");
  EXPECT_EQ(status_name(128), "DEV_REQUEST_HMAC");
  // 19 and 112 lie just outside runs of named codes and fall back to hex. A value above one byte
  // is printed whole, 0x105 and not 0x05.
  EXPECT_EQ(status_name(19), "0x13");
  EXPECT_EQ(status_name(112), "0x70");
  EXPECT_EQ(status_name(255), "0xff");
  EXPECT_EQ(status_name(0x105), "0x105");
}

TEST_F(TolkDeviceTest, OutputsZeroedStatusPresetInputsCopied) {
  const Bytes der = {1, 2, 3};
  lib.hexra_tolk_cert_inject.fn = [&](std::uint8_t id, const std::uint8_t *p, std::uint32_t n,
                                      const std::uint8_t *token, tolk_status_t *st) {
    EXPECT_EQ(id, CERT_ORG);
    // The library must get a copy of the input, not the caller's own buffer, so the addresses
    // differ while the contents agree.
    EXPECT_NE(p, der.data());
    EXPECT_EQ(Bytes(p, p + n), der);
    EXPECT_EQ(token, nullptr);  // absent token
    // The byte is set to 255 before the call. If the library returns without writing it, the
    // result reads as an unknown failure and not as OK, which is 0.
    EXPECT_EQ(*st, 255);
    *st = 0;
    return 0u;
  };
  dev.cert_inject(CERT_ORG, der);

  lib.hexra_tolk_cert_read.fn = [](std::uint8_t, const char *label, std::uint8_t *out,
                                   std::uint32_t cap, std::uint32_t *len, tolk_status_t *st) {
    EXPECT_EQ(label, nullptr);  // empty label passed as null
    // The capacity is the 100 passed by the caller below, and the whole buffer of that size
    // arrives zeroed.
    EXPECT_EQ(cap, 100u);
    EXPECT_EQ(*len, 0u);
    EXPECT_EQ(*st, 255);
    for (std::uint32_t i = 0; i < cap; ++i) EXPECT_EQ(out[i], 0) << i;
    out[0] = 0xAA;
    out[1] = 0xBB;
    // A third byte beyond the length reported next. The result must end after two bytes, so the
    // reported length is used and not the last nonzero byte.
    out[2] = 0xCC;
    *len = 2;
    *st = 0;
    return 0u;
  };
  EXPECT_EQ(dev.cert_read(CERT_ORG, std::string(), 100), (Bytes{0xAA, 0xBB}));

  lib.hexra_tolk_ask_sign.fn = [&](const std::uint8_t *token, const char *label,
                                   const std::uint8_t *hash, const std::uint8_t *info,
                                   std::uint32_t info_len, std::uint8_t *ev, std::uint32_t cap,
                                   std::uint32_t *ev_len, std::uint8_t *sig, tolk_status_t *st) {
    // The token and the hash are both 32 bytes; comparing the contents shows that they arrive in
    // the right places.
    EXPECT_NE(token, kToken.data());
    EXPECT_EQ(Bytes(token, token + 32), kToken);
    EXPECT_STREQ(label, "witness");
    EXPECT_EQ(Bytes(hash, hash + 32), kHash);
    // No payload info was given, so a null pointer and a length of 0 are passed together.
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(info_len, 0u);
    EXPECT_EQ(cap, static_cast<std::uint32_t>(EV_MAX_LEN));
    EXPECT_EQ(*ev_len, 0u);
    EXPECT_EQ(*st, 255);
    // Fills 120 bytes of a buffer of EV_MAX_LEN. The evidence returned must shrink to that length,
    // while the signature has no length output and is 64 bytes in every case.
    std::memset(ev, 0xE0, 120);
    *ev_len = 120;
    std::memset(sig, 0x5A, 64);
    *st = 0;
    return 0u;
  };
  const SignResult signed_ = dev.ask_sign(kToken, "witness", kHash);
  EXPECT_EQ(signed_.evidence, Bytes(120, 0xE0));
  EXPECT_EQ(signed_.signature, Bytes(64, 0x5A));
}

TEST_F(TolkDeviceTest, FixedLengthInputsAreCheckedBeforeAnyCall) {
  // One byte short, one byte too long, and a 64-byte point where 65 are needed. The library gets
  // bare pointers without these lengths, so it could not notice a short buffer and would read past
  // its end.
  EXPECT_THROW(dev.auth_setup(Bytes(31, 0)), std::invalid_argument);
  EXPECT_THROW(dev.ask_sign(kToken, "k", Bytes(33, 0)), std::invalid_argument);
  EXPECT_THROW(dev.uv_authenticate_enc(Bytes(64, 4), kIv, kHash), std::invalid_argument);
  // The fake records each call before it runs the hook, so an empty list shows that the lengths
  // were checked first.
  EXPECT_TRUE(lib.calls.empty());
}

TEST_F(TolkDeviceTest, RecordsAreReturnedAsPlainValues) {
  lib.hexra_tolk_get_info.fn = [](InfoT *info, tolk_status_t *st) {
    info->tolk_version = 0x000400;
    // Any nonzero value counts as present, not only 1.
    info->org_cert_present = 2;
    // The high byte is the major version and the low byte the minor one, so 0x0301 becomes 3 and
    // 1.
    info->proto_ver = 0x0301;
    info->build_flags = 1;
    info->serial[15] = 0x7F;
    *st = 0;
    return 0u;
  };
  const DeviceInfo info = dev.get_info();
  EXPECT_EQ(info.tolk_version, 1024u);
  EXPECT_TRUE(info.org_cert_present);
  EXPECT_FALSE(info.factory_cert_present);
  EXPECT_EQ(info.proto_ver, (ProtoVersion{3, 1}));
  EXPECT_EQ(info.serial[15], 0x7F);
  EXPECT_TRUE(is_dev_image(info.build_flags));

  lib.hexra_tolk_cert_chain_status.fn = [](ChainStatusT *s, tolk_status_t *st) {
    s->lock_state = CHAIN_LOCKED;
    // The last of the set lengths is checked, so the array has to be copied beyond its first
    // entry.
    s->cert_len[3] = 700;
    *st = 0;
    return 0u;
  };
  const ChainStatus chain = dev.cert_chain_status();
  EXPECT_TRUE(chain.locked);
  EXPECT_EQ(chain.cert_len[3], 700);

  lib.hexra_tolk_ask_get_info.fn = [](const char *label, AskInfoT *ask, tolk_status_t *st) {
    // A label of 23 characters must come back in full, with nothing cut off and nothing added.
    std::memcpy(ask->label, "abcdefghijklmnopqrstuvw", 23);  // 23 bytes, then the NUL
    ask->sign_counter = 9;
    EXPECT_STREQ(label, "abc");
    *st = 0;
    return 0u;
  };
  const AskInfo ask = dev.ask_get_info("abc");
  EXPECT_EQ(ask.label, "abcdefghijklmnopqrstuvw");
  EXPECT_EQ(ask.sign_counter, 9u);
}

TEST_F(TolkDeviceTest, AskListKeepsSlotOrder) {
  // Captured by reference below, so changing it between the two calls changes the answer of the
  // same hook.
  std::uint32_t reported = 0;
  lib.hexra_tolk_ask_list.fn = [&](char(*labels)[ASK_LABEL_MAX + 1], std::uint32_t cap,
                                   std::uint32_t *count, tolk_status_t *st) {
    EXPECT_EQ(cap, static_cast<std::uint32_t>(ASK_MAX_NUM));
    EXPECT_EQ(*count, 0u);
    // Each row of the label table has to arrive zeroed. The hook runs twice and fills three rows,
    // so the second run also shows that the rows of the first call are not handed over again.
    for (std::uint32_t i = 0; i < cap; ++i) {
      for (char c : labels[i]) EXPECT_EQ(c, 0);
    }
    std::strcpy(labels[0], "zeta");
    std::strcpy(labels[1], "alpha");
    std::strcpy(labels[2], "stale");  // beyond the count
    *count = reported;
    *st = 0;
    return 0u;
  };
  // The hook wrote three labels but reported a count of 0: the count decides, not the contents.
  EXPECT_TRUE(dev.ask_list().empty());
  reported = 2;
  // With a count of 2 the third label is dropped. zeta stays ahead of alpha, so the names are not
  // sorted.
  EXPECT_EQ(dev.ask_list(), (std::vector<std::string>{"zeta", "alpha"}));
}

TEST_F(TolkDeviceTest, PinVerificationReportsRetries) {
  // The library returns success for the transport here; the refusal stands in the status byte
  // alone, with the retries beside it.
  lib.hexra_tolk_uv_authenticate.fn = [](const std::uint8_t *, std::uint8_t *token,
                                         std::uint32_t *retries, tolk_status_t *st) {
    EXPECT_EQ(*retries, 0u);
    EXPECT_EQ(*st, 255);
    *retries = 5;
    *st = TOLK_UV_REQUIRED;
    // A failed call may leave bytes in the token buffer. The method must throw all the same and
    // not return them.
    token[0] = 1;
    return 0u;
  };
  TolkError e = tolk_error_of([&] { dev.uv_authenticate(kHash); });
  EXPECT_STREQ(e.what(), "uv_authenticate: tolk UV_REQUIRED (retries 5)");
  EXPECT_EQ(e.transport(), 0);
  EXPECT_EQ(e.tolk_st(), 3);
  EXPECT_EQ(e.retries(), 5u);

  // A transport failure takes the same form, with whatever byte the library left.
  lib.hexra_tolk_uv_authenticate.fn = [](const std::uint8_t *, std::uint8_t *, std::uint32_t *,
                                         tolk_status_t *st) {
    *st = TOLK_INTERNAL;
    // A return value of 19 together with a status byte of 127. The text names only the byte, and
    // the 19 is found in transport(). This differs from the common check, which would report a
    // transport error and drop the byte.
    return 19u;
  };
  e = tolk_error_of([&] { dev.uv_authenticate(kHash); });
  EXPECT_STREQ(e.what(), "uv_authenticate: tolk INTERNAL (retries 0)");
  EXPECT_EQ(e.transport(), 19);
  EXPECT_EQ(e.tolk_st(), 127);
  // This hook leaves the retry count alone, so the 0 is the preset. It does not mean that the
  // device has no attempts left.
  EXPECT_EQ(e.retries(), 0u);

  lib.hexra_tolk_uv_authenticate.fn = [](const std::uint8_t *, std::uint8_t *token, std::uint32_t *,
                                         tolk_status_t *st) {
    std::memset(token, 0x42, 32);
    *st = 0;
    return 0u;
  };
  const SecureBytes token = dev.uv_authenticate(kHash);
  // The token comes back in a SecureBytes, so its contents are copied into plain Bytes for the
  // comparison.
  EXPECT_EQ(Bytes(token.begin(), token.end()), Bytes(32, 0x42));

  // The encrypted variant reports in the same form under its own name. It has two more inputs and
  // one more output ahead of the retries.
  lib.hexra_tolk_uv_authenticate_enc.fn = [](const std::uint8_t *, const std::uint8_t *,
                                             const std::uint8_t *, std::uint8_t *, std::uint8_t *,
                                             std::uint32_t *retries, tolk_status_t *st) {
    *retries = 2;
    *st = TOLK_UV_LOCKED;
    return 0u;
  };
  e = tolk_error_of([&] { dev.uv_authenticate_enc(kPub, kIv, kHash); });
  EXPECT_STREQ(e.what(), "uv_authenticate_enc: tolk UV_LOCKED (retries 2)");
  EXPECT_EQ(e.tolk_st(), 4);
  EXPECT_EQ(e.retries(), 2u);
}

TEST_F(TolkDeviceTest, SessionRequestFailures) {
  // The inner handler checks the text and throws again, so that EXPECT_THROW still sees the
  // exception and checks its type.
  EXPECT_THROW(
      {
        try {
          dev.derive_session_keys(Bytes(31, 0));
        } catch (const std::invalid_argument &e) {
          EXPECT_STREQ(e.what(), "P-256 ECDH shared secret must be 32 bytes");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_THROW(
      {
        try {
          dev.uv_authenticate_session_enc(kPub, kIv, kHash, Bytes(16, 0), "k");
        } catch (const std::invalid_argument &e) {
          EXPECT_STREQ(e.what(), "k_mac must be 32 bytes");
          throw;
        }
      },
      std::invalid_argument);
  // Both lengths were refused before the library was reached.
  EXPECT_TRUE(lib.calls.empty());

  // This entry point has no status byte, so a nonzero return value is the only sign of failure and
  // the text just gives the number.
  lib.hexra_tolk_derive_session_keys.fn = [](const std::uint8_t *, std::uint8_t *, std::uint8_t *) {
    return 4u;
  };
  TolkError e = tolk_error_of([&] { dev.derive_session_keys(Bytes(32, 1)); });
  EXPECT_STREQ(e.what(), "derive_session_keys: status 4");
  EXPECT_EQ(e.transport(), 4);

  // The hook below reads it by reference, so each assignment to reply changes the next answer
  // without setting the hook again.
  Answer reply;
  lib.hexra_tolk_uv_authenticate_session_enc.fn =
      [&](const std::uint8_t *, const std::uint8_t *, const std::uint8_t *, const std::uint8_t *,
          const SessionOptionsT *options, SessionResponseT *response, tolk_status_t *st) {
        EXPECT_STREQ(options->ask_label, "tevaro-witness");
        EXPECT_EQ(options->requested_up_policy, UP_POLICY_NONE);
        // Written on success and on failure alike. Both errors below must carry this 6, so the
        // count is read from the response even when the call failed.
        response->retries_remaining = 6;
        if (reply.st >= 0) *st = static_cast<tolk_status_t>(reply.st);
        return reply.rc;
      };
  // The return value 19 wins over the byte 127, which is left out of the error. The plain PIN
  // verification above treats the same pair the other way round and keeps the byte.
  reply = {19, 127};
  e = tolk_error_of(
      [&] { dev.uv_authenticate_session_enc(kPub, kIv, kHash, kToken, "tevaro-witness"); });
  EXPECT_STREQ(e.what(), "uv_authenticate_session_enc: transport error (status 19)");
  EXPECT_EQ(e.transport(), 19);
  EXPECT_EQ(e.tolk_st(), std::nullopt);
  EXPECT_EQ(e.retries(), 6u);
  // Now the transport succeeded and the status byte decides; the text includes the retries, which
  // the transport text leaves out.
  reply = {0, TOLK_UV_REQUIRED};
  e = tolk_error_of(
      [&] { dev.uv_authenticate_session_enc(kPub, kIv, kHash, kToken, "tevaro-witness"); });
  EXPECT_STREQ(e.what(), "uv_authenticate_session_enc: tolk UV_REQUIRED (retries 6)");
  EXPECT_EQ(e.transport(), 0);
  EXPECT_EQ(e.tolk_st(), 3);
  EXPECT_EQ(e.retries(), 6u);

  reply = {0, 0};
  // The grant holds what the next step needs. Its label is not passed again below, yet the hook
  // must see it, so the options of the request are carried in the grant.
  const SessionGrant grant =
      dev.uv_authenticate_session_enc(kPub, kIv, kHash, kToken, "tevaro-witness");
  lib.hexra_tolk_sign_session_init.fn = [](SignSessionT *, const std::uint8_t *,
                                           const SessionOptionsT *options,
                                           const SessionResponseT *) {
    EXPECT_STREQ(options->ask_label, "tevaro-witness");
    // Again no status byte: any nonzero return value means that the session could not be set up,
    // and 13 is reported as the transport value.
    return 13u;
  };
  e = tolk_error_of([&] { dev.sign_session_init(kToken, grant); });
  EXPECT_STREQ(e.what(), "sign_session_init: policy authentication failed (status 13)");
  EXPECT_EQ(e.transport(), 13);
}

TEST_F(TolkDeviceTest, EvidenceParseCopiesPayloadInfo) {
  // Three bytes follow the fixed part, so the smallest change in the offset or the length would
  // show in the payload info.
  Bytes evidence(EV3_FIXED_LEN + 3, 0);
  evidence[EV3_FIXED_LEN] = 'a';
  evidence[EV3_FIXED_LEN + 1] = 'b';
  evidence[EV3_FIXED_LEN + 2] = 'c';
  lib.hexra_tolk_evidence_parse_v3.fn = [](const std::uint8_t *ev, std::uint32_t len,
                                           EvidenceInfoT *info) {
    EXPECT_EQ(len, static_cast<std::uint32_t>(EV3_FIXED_LEN + 3));
    info->session_sequence = 7;
    // The library points into the evidence it was given. The returned record holds its own bytes
    // instead, so it does not depend on how long that buffer lives.
    info->payload_info = ev + EV3_FIXED_LEN;
    info->payload_info_len = 3;
    return 0u;
  };
  const EvidenceInfo info = dev.evidence_parse_v3(evidence);
  EXPECT_EQ(info.session_sequence, 7u);
  EXPECT_EQ(info.payload_info, (Bytes{'a', 'b', 'c'}));

  // The parser has no status byte either. The hook leaves the record untouched, and the nonzero
  // return value alone must lead to the error.
  lib.hexra_tolk_evidence_parse_v3.fn = [](const std::uint8_t *, std::uint32_t, EvidenceInfoT *) {
    return 4u;
  };
  const TolkError e = tolk_error_of([&] { dev.evidence_parse_v3(evidence); });
  EXPECT_STREQ(e.what(), "evidence_parse_v3: invalid TOLK-EV3 (status 4)");
  EXPECT_EQ(e.transport(), 4);
}

TEST_F(TolkDeviceTest, UserInfoMustBeExactlyTheFieldAndNothingIsSent) {
  // One byte below the field, nothing at all, and one byte above it. The empty view counts as user
  // info of the wrong length and not as user info left out.
  for (std::size_t len : {std::size_t{191}, std::size_t{0}, std::size_t{193}}) {
    const Bytes info(len, 1);
    const TolkError e = tolk_error_of(
        [&] { dev.ask_manage(kToken, "k", ASK_ACT_GENERATE, KEY_ECDSA_P256, ByteView(info)); });
    EXPECT_EQ(e.what(), "user_info must be exactly 192 bytes, got " + std::to_string(len));
    EXPECT_EQ(e.transport(), 0);
    EXPECT_EQ(e.tolk_st(), std::nullopt);
  }
  EXPECT_TRUE(lib.calls.empty());

  // Padding brings the text to the full 192 bytes, which is the length the method accepts.
  const Bytes info = pad_user_info(std::string_view("did:example:alice"));
  lib.hexra_tolk_ask_manage_ex.fn = [&](const std::uint8_t *, const char *label,
                                        std::uint8_t action, std::uint8_t type,
                                        const std::uint8_t *p, std::uint32_t n, tolk_status_t *st) {
    EXPECT_STREQ(label, "k");
    EXPECT_EQ(action, ASK_ACT_GENERATE);
    EXPECT_EQ(type, KEY_ECDSA_P256);
    EXPECT_EQ(Bytes(p, p + n), info);
    *st = 0;
    return 0u;
  };
  dev.ask_manage(kToken, "k", ASK_ACT_GENERATE, KEY_ECDSA_P256, ByteView(info));
  // Exactly one call: the method goes straight to the _ex entry point and does not ask for the
  // device's version. A caller that needs that check has to call require_user_info_support itself.
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"hexra_tolk_ask_manage_ex"}));
}

TEST_F(TolkDeviceTest, RequireUserInfoSupportNeedsVersion040) {
  // 768 is 0x000300 and reads as 0.3.0, one byte for each part. The hook takes the variable by
  // reference, so the later change to 1024, 0x000400 or 0.4.0, reaches it. That is the lowest
  // version accepted.
  std::uint32_t version = 768;
  lib.hexra_tolk_get_info.fn = [&](InfoT *info, tolk_status_t *st) {
    info->tolk_version = version;
    *st = 0;
    return 0u;
  };
  const TolkError e = tolk_error_of([&] { dev.require_user_info_support(); });
  EXPECT_STREQ(e.what(),
               "device TOLK impl version 0.3.0 does not support ASK_User_Info (needs 0.4.0 or "
               "later); it would silently generate an ASK without the binding");
  EXPECT_EQ(e.transport(), 0);
  EXPECT_EQ(e.tolk_st(), std::nullopt);
  version = 1024;
  EXPECT_NO_THROW(dev.require_user_info_support());
}

TEST(PadUserInfo, PadsToTheFieldAndNeverTruncates) {
  // An empty text is allowed and gives a field of zeros.
  EXPECT_EQ(pad_user_info(std::string_view()), Bytes(192, 0));
  Bytes expect(192, 0);
  expect[0] = 'h';
  expect[1] = 'i';
  EXPECT_EQ(pad_user_info(std::string_view("hi")), expect);
  std::string two_byte;
  for (int i = 0; i < 96; ++i) two_byte += "\xC3\xA9";  // 96 x U+00E9: 192 bytes
  // The limit counts bytes and not characters: 96 characters of two bytes fill the field exactly.
  // One more makes 194 and is refused, since cutting the text could split a character or change
  // whom it names.
  EXPECT_EQ(pad_user_info(two_byte).size(), 192u);
  two_byte += "\xC3\xA9";
  try {
    pad_user_info(two_byte);
    ADD_FAILURE() << "no TolkError";
  } catch (const TolkError &e) {
    EXPECT_STREQ(e.what(),
                 "user info is 194 bytes encoded, above the 192-byte ASK_User_Info field");
  }
  // The overload for raw bytes has the same limit: 193 is one too many.
  EXPECT_THROW(pad_user_info(ByteView(Bytes(193, 0))), TolkError);
}

TEST(IsDevImage, LowestBitOnly) {
  EXPECT_FALSE(is_dev_image(0));
  EXPECT_TRUE(is_dev_image(1));
  EXPECT_FALSE(is_dev_image(2));
  // The other bits do not matter: 0xFF has the lowest bit set and counts, while 2 does not.
  EXPECT_TRUE(is_dev_image(0xFF));
}

class TolkDeviceOpenTest : public TolkDeviceTest {
 protected:
  void SetUp() override {
    // The hooks read detect_rc and init_rc through this, so a test can change the outcome after
    // SetUp has run.
    lib.vorn_auto_detect_serial.fn = [this](wchar_t *buf, std::uint32_t size) {
      // The size is given in bytes, not in characters, so it is the length times the size of
      // wchar_t.
      EXPECT_EQ(size, USB_SERIAL_LEN * sizeof(wchar_t));
      for (std::size_t i = 0; i < USB_SERIAL_LEN; ++i) EXPECT_EQ(buf[i], L'\0');
      // On failure the buffer stays empty, so a serial number can only come from a successful
      // detection.
      if (detect_rc == 0) std::wcscpy(buf, L"HX0000000001");
      return detect_rc;
    };
    lib.vorn_cmd_iface_init.fn = [this](const wchar_t *serial) {
      EXPECT_STREQ(serial, L"HX0000000001");
      return init_rc;
    };
    lib.vorn_cmd_iface_deinit.fn = [] { return 0u; };
  }
  std::uint32_t detect_rc = 0;
  vorn_status_t init_rc = 0;
};

TEST_F(TolkDeviceOpenTest, OpenFailures) {
  detect_rc = HEXRA_DETECT_FAILED;
  TolkError e = tolk_error_of([&] { dev.open(); });
  EXPECT_STREQ(e.what(),
               "no Hexra HSM detected (check USB cable / usb_serial.conf when multiple are "
               "attached)");
  EXPECT_EQ(e.transport(), 0);
  EXPECT_EQ(e.tolk_st(), std::nullopt);
  // Without a detected device there is no serial number to open, so the interface must not be
  // touched.
  EXPECT_EQ(lib.count("vorn_cmd_iface_init"), 0);

  detect_rc = 0;
  // Detection works now and opening fails. The text is the same for any cause, and the code is not
  // passed on as a transport status.
  init_rc = E_BUSY;
  e = tolk_error_of([&] { dev.open(); });
  EXPECT_STREQ(e.what(), "device open failed");
  EXPECT_EQ(e.transport(), 0);
  EXPECT_FALSE(dev.is_open());
  // The serial number was detected but must not remain after the failed open, or the device would
  // look half open.
  EXPECT_EQ(dev.usb_serial(), std::nullopt);
  // Nothing was opened, so closing must not reach the library.
  dev.close();
  EXPECT_EQ(lib.count("vorn_cmd_iface_deinit"), 0);
}

TEST_F(TolkDeviceOpenTest, OpenCloseAndScope) {
  dev.open();
  EXPECT_TRUE(dev.is_open());
  EXPECT_EQ(dev.usb_serial(), std::wstring(L"HX0000000001"));
  EXPECT_EQ(dev.usb_serial_utf8(), std::string("HX0000000001"));
  dev.close();
  // The second close does nothing; the count of 1 below shows that the handle is released once.
  dev.close();
  EXPECT_EQ(lib.count("vorn_cmd_iface_deinit"), 1);
  EXPECT_EQ(dev.usb_serial(), std::nullopt);

  // Makes the command inside the scope fail, so the scope is left by an exception and not by its
  // end.
  answer(lib.hexra_tolk_device_init, {0, TOLK_UV_REQUIRED});
  EXPECT_THROW(
      {
        DeviceScope scope(dev);
        EXPECT_TRUE(dev.is_open());
        scope.device().device_init();
      },
      TolkError);
  EXPECT_FALSE(dev.is_open());
  // One release from the explicit close above and one from the scope, which opened the device in
  // its constructor and closed it while the exception passed through.
  EXPECT_EQ(lib.count("vorn_cmd_iface_deinit"), 2);
}

}  // namespace
}  // namespace hexra::client
