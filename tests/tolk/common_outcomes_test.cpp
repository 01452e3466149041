// Every TOLK command that exchanges frames against the outcomes they all
// share: a device refusal (SUCCESS, the status byte passed on, nothing handed
// out), a failed exchange (its status returned, the status byte left at
// TOLK_INTERNAL) and a reply that is not a map with an unsigned key 0 (E_ERROR,
// the status byte at TOLK_INTERNAL). One row per command calls it with valid
// arguments and outputs filled with kFill and names what the outputs hold
// afterwards. Request encoding and the reply rules of each command stay with
// that command's own tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cbor_build.h"
#include "hexra/tolk.h"
#include "scripted_fixture.h"
#include "test_bytes.h"

namespace {

namespace cb = hexra::tolk_test::cb;
using Bytes = std::vector<std::uint8_t>;
using cb::Pairs;
using hexra::tolk_test::as_bytes;
using hexra::tolk_test::pattern;

constexpr std::uint8_t kFill = 0xCD;  // every output byte before the call
constexpr tolk_status_t kStatusUnset = 0xAA;
constexpr std::uint32_t kRetries = 5;

const Bytes kToken = pattern(UV_TOKEN_LEN, 0xC0);
const Bytes kPinHash = pattern(PIN_HASH_LEN, 0x10);
const Bytes kPinEnc = pattern(PIN_HASH_LEN, 0x60);
const Bytes kIv = pattern(IV_LEN, 0x50);
const Bytes kMacKey = pattern(32, 0x4B);
const Bytes kPub = [] {
  Bytes p = pattern(PUB_LEN, 0x40);
  p[0] = 0x04;
  return p;
}();
const Bytes kSessionId = pattern(SESSION_ID_LEN, 0x70);
const Bytes kHash = pattern(32, 0xA1);
const Bytes kNonce = pattern(8, 0x21);
const Bytes kR = pattern(SIG_LEN, 0x30);
const Bytes kS = pattern(SIG_LEN, 0x90);
constexpr char kLabel[] = "signer";

using Labels = char[ASK_MAX_NUM][ASK_LABEL_MAX + 1];

// The caller's outputs after a call, by name, as bytes.
using Outputs = std::map<std::string, Bytes>;

template <typename T>
Bytes bytes_of(const T &v) {
  return as_bytes(&v, sizeof v);
}

// A record as the caller hands it over: every byte kFill.
template <typename T>
void fill(T &v) {
  std::memset(&v, kFill, sizeof v);
}

Bytes untouched(std::size_t n) { return Bytes(n, kFill); }
Bytes zero(std::size_t n) { return Bytes(n, 0); }
Bytes u32(std::uint32_t v) { return bytes_of(v); }

// An open signing session, byte for byte the same each time.
void open_session(SignSessionT &s) {
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.token, kToken.data(), UV_TOKEN_LEN);
  std::memcpy(s.session_id, kSessionId.data(), SESSION_ID_LEN);
  std::memcpy(s.ask_label, kLabel, sizeof kLabel);
  s.next_sequence = 5;
  s.uv_window_ms = 600000;
  s.up_policy = UP_POLICY_CACHED;
  s.up_window_ms = 30000;
}

Bytes open_session_bytes() {
  SignSessionT s;
  open_session(s);
  return bytes_of(s);
}

// A session response of zeros but for the retries count.
Bytes response_with_retries(std::uint32_t retries) {
  SessionResponseT r;
  std::memset(&r, 0, sizeof r);
  r.retries_remaining = retries;
  return bytes_of(r);
}

struct Command {
  const char *name;
  std::uint8_t sub;  // of the one request the call sends
  // What an OK reply carries besides key 0. Refusals carry it too, and so do
  // the replies whose key 0 is missing or not an unsigned integer.
  Pairs answer;
  std::function<vorn_status_t(tolk_status_t *, Outputs &)> call;
  // The outputs after each outcome; after a refusal `refused`, where it differs.
  Outputs left;
  std::optional<Outputs> refused = std::nullopt;
};

std::vector<Command> commands() {
  const Bytes hash32 = cb::bytes(pattern(CHAIN_HASH_LEN, 0x80));
  const Pairs sig_answer = {{1, cb::bytes(kR)}, {2, cb::bytes(kS)}};
  const Pairs sign_answer = {
      {1, cb::bytes(pattern(EV_FIXED_LEN, 0x01))}, {2, cb::bytes(kR)}, {3, cb::bytes(kS)}};
  const Outputs sign_left = {{"evidence", untouched(EV_MAX_LEN)},
                             {"evidence_len", u32(0)},
                             {"sig", untouched(2 * SIG_LEN)}};
  Outputs session_sign_left = sign_left;
  session_sign_left["session"] = open_session_bytes();

  return {
      // ---- information, capabilities, reset
      {"get_info",
       TOLK_SUB_GET_INFO,
       {{1, cb::u(3)},
        {2, cb::bytes(pattern(SERIAL_LEN, 'A'))},
        {11, cb::u(0x0103)},
        {12, cb::u(0x400)}},
       [](tolk_status_t *st, Outputs &out) {
         InfoT info;
         fill(info);
         const vorn_status_t rc = hexra_tolk_get_info(&info, st);
         out["info"] = bytes_of(info);
         return rc;
       },
       {{"info", untouched(sizeof(InfoT))}}},
      // The record is cleared before the exchange.
      {"get_session_capabilities",
       TOLK_SUB_GET_INFO,
       {{11, cb::u(0x0103)},
        {13, cb::u(SIGN_POLICY_NONE)},
        {14, cb::u(UV_SESSION_MAX_MS)},
        {15, cb::u(30000)}},
       [](tolk_status_t *st, Outputs &out) {
         SessionCapabilitiesT caps;
         fill(caps);
         const vorn_status_t rc = hexra_tolk_get_session_capabilities(&caps, st);
         out["caps"] = bytes_of(caps);
         return rc;
       },
       {{"caps", zero(sizeof(SessionCapabilitiesT))}}},
      {"device_init",
       TOLK_SUB_DEVICE_INIT,
       {},
       [](tolk_status_t *st, Outputs &) { return hexra_tolk_device_init(st); },
       {}},

      // ---- certificate slots and chain lock
      {"cert_inject",
       TOLK_SUB_CERT_INJECT_ORG,
       {},
       [](tolk_status_t *st, Outputs &) {
         const Bytes der = pattern(10, 0x33);
         return hexra_tolk_cert_inject(CERT_ORG, der.data(), 10, kToken.data(), st);
       },
       {}},
      // The length is cleared before the first exchange.
      {"cert_read",
       TOLK_SUB_CERT_READ,
       {{1, cb::u(10)}, {2, cb::bytes(pattern(10, 0x33))}},
       [](tolk_status_t *st, Outputs &out) {
         Bytes cert = untouched(64);
         std::uint32_t len;
         fill(len);
         const vorn_status_t rc = hexra_tolk_cert_read(CERT_ASK, kLabel, cert.data(), 64, &len, st);
         out["cert"] = cert;
         out["cert_len"] = u32(len);
         return rc;
       },
       {{"cert", untouched(64)}, {"cert_len", u32(0)}}},
      // The record is cleared before the exchange.
      {"cert_chain_status",
       TOLK_SUB_CERT_CHAIN_STATUS,
       {{1, cb::u(0x0F)},
        {2, cb::u(CHAIN_LOCKED)},
        {3, cb::array({cb::u(1), cb::u(2), cb::u(3), cb::u(4)})},
        {4, hash32},
        {5, cb::u(1)}},
       [](tolk_status_t *st, Outputs &out) {
         ChainStatusT status;
         fill(status);
         const vorn_status_t rc = hexra_tolk_cert_chain_status(&status, st);
         out["status"] = bytes_of(status);
         return rc;
       },
       {{"status", zero(sizeof(ChainStatusT))}}},
      {"cert_chain_lock",
       TOLK_SUB_CERT_CHAIN_LOCK,
       {{1, cb::u(0x0F)}, {2, hash32}},
       [](tolk_status_t *st, Outputs &out) {
         std::uint8_t mask = kFill;
         Bytes hash = untouched(CHAIN_HASH_LEN);
         const vorn_status_t rc = hexra_tolk_cert_chain_lock(kToken.data(), &mask, hash.data(), st);
         out["slot_mask"] = Bytes{mask};
         out["chain_hash"] = hash;
         return rc;
       },
       {{"slot_mask", untouched(1)}, {"chain_hash", untouched(CHAIN_HASH_LEN)}}},

      // ---- PIN and user verification
      {"auth_setup",
       TOLK_SUB_AUTH_SETUP,
       {},
       [](tolk_status_t *st, Outputs &) { return hexra_tolk_auth_setup(kPinHash.data(), st); },
       {}},
      {"auth_setup_enc",
       TOLK_SUB_AUTH_SETUP,
       {},
       [](tolk_status_t *st, Outputs &) {
         return hexra_tolk_auth_setup_enc(kPub.data(), kIv.data(), kPinEnc.data(), st);
       },
       {}},
      {"auth_update",
       TOLK_SUB_AUTH_UPDATE,
       {},
       [](tolk_status_t *st, Outputs &) {
         return hexra_tolk_auth_update(kToken.data(), kPinHash.data(), st);
       },
       {}},
      {"auth_update_enc",
       TOLK_SUB_AUTH_UPDATE,
       {},
       [](tolk_status_t *st, Outputs &) {
         return hexra_tolk_auth_update_enc(kToken.data(), kPub.data(), kIv.data(), kPinEnc.data(),
                                           st);
       },
       {}},
      // A refused PIN still reports the retries left.
      {"uv_authenticate",
       TOLK_SUB_UV_AUTHENTICATE,
       {{1, cb::bytes(kToken)}, {2, cb::u(kRetries)}},
       [](tolk_status_t *st, Outputs &out) {
         Bytes token = untouched(UV_TOKEN_LEN);
         std::uint32_t retries;
         fill(retries);
         const vorn_status_t rc =
             hexra_tolk_uv_authenticate(kPinHash.data(), token.data(), &retries, st);
         out["token"] = token;
         out["retries"] = u32(retries);
         return rc;
       },
       {{"token", untouched(UV_TOKEN_LEN)}, {"retries", untouched(4)}},
       Outputs{{"token", untouched(UV_TOKEN_LEN)}, {"retries", u32(kRetries)}}},
      {"uv_authenticate_enc",
       TOLK_SUB_UV_AUTHENTICATE,
       {{2, cb::u(kRetries)},
        {3, cb::bytes(pattern(IV_LEN, 0x11))},
        {4, cb::bytes(pattern(UV_TOKEN_LEN, 0x12))}},
       [](tolk_status_t *st, Outputs &out) {
         Bytes token_iv = untouched(IV_LEN);
         Bytes token_enc = untouched(UV_TOKEN_LEN);
         std::uint32_t retries;
         fill(retries);
         const vorn_status_t rc =
             hexra_tolk_uv_authenticate_enc(kPub.data(), kIv.data(), kPinEnc.data(),
                                            token_iv.data(), token_enc.data(), &retries, st);
         out["token_iv"] = token_iv;
         out["token_enc"] = token_enc;
         out["retries"] = u32(retries);
         return rc;
       },
       {{"token_iv", untouched(IV_LEN)},
        {"token_enc", untouched(UV_TOKEN_LEN)},
        {"retries", untouched(4)}},
       Outputs{{"token_iv", untouched(IV_LEN)},
               {"token_enc", untouched(UV_TOKEN_LEN)},
               {"retries", u32(kRetries)}}},
      {"get_key_agreement",
       TOLK_SUB_GET_KEY_AGREEMENT,
       {{1, cb::bytes(kPub)}},
       [](tolk_status_t *st, Outputs &out) {
         Bytes pub = untouched(PUB_LEN);
         const vorn_status_t rc = hexra_tolk_get_key_agreement(pub.data(), st);
         out["pub"] = pub;
         return rc;
       },
       {{"pub", untouched(PUB_LEN)}}},

      // ---- signing sessions: the response is cleared before the exchange and
      // a refused PIN's retries count enters it.
      {"uv_authenticate_session_enc",
       TOLK_SUB_UV_AUTHENTICATE,
       {{2, cb::u(kRetries)},
        {3, cb::bytes(pattern(IV_LEN, 0x11))},
        {4, cb::bytes(pattern(UV_TOKEN_LEN, 0x12))},
        {5, cb::bytes(kSessionId)},
        {6, cb::u(100)},
        {7, cb::u(600000)},
        {8, cb::u(UP_POLICY_CACHED)},
        {9, cb::u(30000)},
        {10, cb::bytes(32, 0x61)},
        {11, cb::bytes(32, 0x62)}},
       [](tolk_status_t *st, Outputs &out) {
         const SessionOptionsT options{kLabel, 0, UP_POLICY_CACHED, 30000};
         SessionResponseT response;
         fill(response);
         const vorn_status_t rc = hexra_tolk_uv_authenticate_session_enc(
             kPub.data(), kIv.data(), kPinEnc.data(), kMacKey.data(), &options, &response, st);
         out["response"] = bytes_of(response);
         return rc;
       },
       {{"response", zero(sizeof(SessionResponseT))}},
       Outputs{{"response", response_with_retries(kRetries)}}},

      // ---- application keys
      {"ask_manage",
       TOLK_SUB_ASK_MANAGE,
       {},
       [](tolk_status_t *st, Outputs &) {
         return hexra_tolk_ask_manage(kToken.data(), kLabel, ASK_ACT_GENERATE, KEY_ECDSA_P256, st);
       },
       {}},
      {"ask_manage_ex",
       TOLK_SUB_ASK_MANAGE,
       {},
       [](tolk_status_t *st, Outputs &) {
         const Bytes user_info = pattern(ASK_USER_INFO_LEN, 0x01);
         return hexra_tolk_ask_manage_ex(kToken.data(), kLabel, ASK_ACT_GENERATE, KEY_ECDSA_P256,
                                         user_info.data(), ASK_USER_INFO_LEN, st);
       },
       {}},
      // The count is cleared before the exchange.
      {"ask_list",
       TOLK_SUB_ASK_LIST,
       {{1, cb::array({cb::text("a"), cb::text(kLabel)})}},
       [](tolk_status_t *st, Outputs &out) {
         Labels labels;
         fill(labels);
         std::uint32_t count;
         fill(count);
         const vorn_status_t rc = hexra_tolk_ask_list(labels, ASK_MAX_NUM, &count, st);
         out["labels"] = bytes_of(labels);
         out["count"] = u32(count);
         return rc;
       },
       {{"labels", untouched(sizeof(Labels))}, {"count", u32(0)}}},
      {"ask_get_info",
       TOLK_SUB_ASK_GET_INFO,
       {{1, cb::text(kLabel)},
        {2, cb::u(1)},
        {3, cb::u(KEY_ECDSA_P256)},
        {4, cb::u(7)},
        {5, cb::u(9)}},
       [](tolk_status_t *st, Outputs &out) {
         AskInfoT info;
         fill(info);
         const vorn_status_t rc = hexra_tolk_ask_get_info(kLabel, &info, st);
         out["info"] = bytes_of(info);
         return rc;
       },
       {{"info", untouched(sizeof(AskInfoT))}}},
      {"ask_attestation",
       TOLK_SUB_ASK_ATTESTATION,
       sig_answer,
       [](tolk_status_t *st, Outputs &out) {
         Bytes sig = untouched(2 * SIG_LEN);
         const vorn_status_t rc =
             hexra_tolk_ask_attestation(kLabel, kNonce.data(), 8, sig.data(), st);
         out["sig"] = sig;
         return rc;
       },
       {{"sig", untouched(2 * SIG_LEN)}}},
      {"dik_attestation",
       TOLK_SUB_DIK_ATTESTATION,
       {{1, cb::bytes(kR)}, {2, cb::bytes(kS)}, {3, cb::u(9)}},
       [](tolk_status_t *st, Outputs &out) {
         Bytes sig = untouched(2 * SIG_LEN);
         std::uint32_t counter;
         fill(counter);
         const vorn_status_t rc =
             hexra_tolk_dik_attestation(kNonce.data(), 8, sig.data(), &counter, st);
         out["sig"] = sig;
         out["counter"] = u32(counter);
         return rc;
       },
       {{"sig", untouched(2 * SIG_LEN)}, {"counter", untouched(4)}}},
      {"get_counter",
       TOLK_SUB_GET_COUNTER,
       {{1, cb::u(77)}},
       [](tolk_status_t *st, Outputs &out) {
         std::uint32_t value;
         fill(value);
         const vorn_status_t rc = hexra_tolk_get_counter(CTR_DIK, nullptr, &value, st);
         out["value"] = u32(value);
         return rc;
       },
       {{"value", untouched(4)}}},
      // The evidence length is cleared before the exchange.
      {"ask_sign", TOLK_SUB_ASK_SIGN, sign_answer,
       [](tolk_status_t *st, Outputs &out) {
         Bytes evidence = untouched(EV_MAX_LEN);
         std::uint32_t evidence_len;
         fill(evidence_len);
         Bytes sig = untouched(2 * SIG_LEN);
         const vorn_status_t rc =
             hexra_tolk_ask_sign(kToken.data(), kLabel, kHash.data(), nullptr, 0, evidence.data(),
                                 EV_MAX_LEN, &evidence_len, sig.data(), st);
         out["evidence"] = evidence;
         out["evidence_len"] = u32(evidence_len);
         out["sig"] = sig;
         return rc;
       },
       sign_left},
      // The session neither advances nor ends.
      {"ask_sign_session", TOLK_SUB_ASK_SIGN, sign_answer,
       [](tolk_status_t *st, Outputs &out) {
         SignSessionT session;
         open_session(session);
         Bytes evidence = untouched(EV_MAX_LEN);
         std::uint32_t evidence_len;
         fill(evidence_len);
         Bytes sig = untouched(2 * SIG_LEN);
         const vorn_status_t rc =
             hexra_tolk_ask_sign_session(&session, kHash.data(), nullptr, 0, evidence.data(),
                                         EV_MAX_LEN, &evidence_len, sig.data(), st);
         out["evidence"] = evidence;
         out["evidence_len"] = u32(evidence_len);
         out["sig"] = sig;
         out["session"] = bytes_of(session);
         return rc;
       },
       session_sign_left},
      {"dik_pubkey_read",
       TOLK_SUB_DIK_PUBKEY_READ,
       {{1, cb::bytes(kPub)}},
       [](tolk_status_t *st, Outputs &out) {
         Bytes pub = untouched(PUB_LEN);
         const vorn_status_t rc = hexra_tolk_dik_pubkey_read(pub.data(), st);
         out["pub"] = pub;
         return rc;
       },
       {{"pub", untouched(PUB_LEN)}}},
  };
}

// A reply map: key 0 as given, then the row's answer.
Bytes with_key0(const Bytes &key0, const Pairs &answer) {
  Pairs pairs{{0, key0}};
  pairs.insert(pairs.end(), answer.begin(), answer.end());
  return cb::map_of(pairs);
}

class CommonOutcomes : public hexra::tolk_test::ScriptedDeviceTest {
 protected:
  // Runs every command with the device answering as `script` says (given the
  // row's answer) and checks the call's result, the status byte and the
  // outputs. Each call sends exactly one request: its arguments were valid,
  // and a command that goes on in chunks stops at the first outcome.
  static void expect_every_command(const std::function<void(const Pairs &)> &script,
                                   vorn_status_t rc, tolk_status_t st, bool refusal) {
    for (const auto &c : commands()) {
      SCOPED_TRACE(c.name);
      dev().reset();
      script(c.answer);
      tolk_status_t got = kStatusUnset;
      Outputs out;
      EXPECT_EQ(c.call(&got, out), rc);
      EXPECT_EQ(got, st);
      EXPECT_EQ(out, refusal && c.refused ? *c.refused : c.left);
      ASSERT_EQ(dev().requests().size(), 1u);
      EXPECT_EQ(dev().requests()[0].sub, c.sub);
    }
  }
};

// The refusal carries what an OK reply would: none of it is handed out.
TEST_F(CommonOutcomes, RefusalIsSuccessWithTheDeviceStatus) {
  const tolk_status_t refusals[] = {TOLK_NOT_PROVISIONED, TOLK_ASK_DISABLED, TOLK_DEV_REQUEST_HMAC};
  for (const tolk_status_t status : refusals) {
    SCOPED_TRACE(static_cast<int>(status));
    expect_every_command(
        [status](const Pairs &answer) { dev().reply(with_key0(cb::u(status), answer)); }, SUCCESS,
        status, true);
  }
}

TEST_F(CommonOutcomes, FailedExchangeIsReturnedWithTheStatusAtInternal) {
  struct Case {
    const char *name;
    vorn_status_t rc;
    bool queued;  // false: a silent device, whose exchange fails with E_IO_READ
  };
  const Case cases[] = {
      {"read failure", E_IO_READ, true},      {"write failure", E_IO_WRITE, true},
      {"interface not open", E_UNINIT, true}, {"device frame status", 0x42, true},
      {"silent device", E_IO_READ, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_every_command(
        [&c](const Pairs &) {
          if (c.queued) dev().fail(c.rc);
        },
        c.rc, TOLK_INTERNAL, false);
  }
}

TEST_F(CommonOutcomes, UndecodableReplyIsAnErrorWithTheStatusAtInternal) {
  struct Case {
    const char *name;
    std::function<void(const Pairs &)> script;
  };
  const Case cases[] = {
      // A frame without payload: the window starts with its CRC bytes.
      {"garbage bytes",
       [](const Pairs &) {
         dev().reply_raw({0x08, 0x00, 0xEF, 0x15, 0x00, 0x00, 0xFF, 0xFF});
       }},
      {"array", [](const Pairs &) { dev().reply(cb::array({cb::u(0)})); }},
      {"answer without key 0", [](const Pairs &answer) { dev().reply(cb::map_of(answer)); }},
      {"key 0 a text string",
       [](const Pairs &answer) { dev().reply(with_key0(cb::text(""), answer)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_every_command(c.script, E_ERROR, TOLK_INTERNAL, false);
  }
}

// The two commands whose answer is a public point (the device's key-agreement
// key and its identity key) take exactly 65 bytes under key 1.
TEST_F(CommonOutcomes, PointRepliesAreExactly65Bytes) {
  using PointCommand = std::function<vorn_status_t(std::uint8_t *, tolk_status_t *)>;
  const std::pair<std::uint8_t, PointCommand> commands[] = {
      {TOLK_SUB_GET_KEY_AGREEMENT, hexra_tolk_get_key_agreement},
      {TOLK_SUB_DIK_PUBKEY_READ, hexra_tolk_dik_pubkey_read},
  };
  struct Case {
    const char *name;
    Bytes reply;
    vorn_status_t rc;
  };
  const Case cases[] = {
      {"65 bytes", cb::map({{0, cb::u(0)}, {1, cb::bytes(kPub)}}), SUCCESS},
      {"64 bytes", cb::map({{0, cb::u(0)}, {1, cb::bytes(64, 4)}}), E_ERROR},
      {"66 bytes", cb::map({{0, cb::u(0)}, {1, cb::bytes(66, 4)}}), E_ERROR},
      {"missing", cb::map({{0, cb::u(0)}}), E_ERROR},
  };
  for (const auto &[sub, call] : commands) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(sub) + " " + c.name);
      dev().reset();
      dev().reply(c.reply);
      Bytes out = untouched(PUB_LEN);
      tolk_status_t st = kStatusUnset;
      EXPECT_EQ(call(out.data(), &st), c.rc);
      EXPECT_EQ(st, TOLK_OK);
      EXPECT_EQ(out, c.rc == SUCCESS ? kPub : untouched(PUB_LEN));
      expect_payloadless(sub);
    }
    tolk_status_t st = kStatusUnset;
    EXPECT_EQ(call(nullptr, &st), E_INVALID);
    EXPECT_EQ(st, kStatusUnset);
  }
}

}  // namespace
