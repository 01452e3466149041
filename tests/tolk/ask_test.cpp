// Application-key commands against the scripted device: request bytes (token
// MAC from OpenSSL), the label list's element rules, key information,
// attestations, counters and the DIK public key, with the reply rules of each.
// The outcomes every command shares (refusal, failed exchange, undecodable
// reply) are checked once for all of them in common_outcomes_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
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
using Label = char[ASK_LABEL_MAX + 1];

using hexra::tolk_test::as_bytes;
using hexra::tolk_test::pattern;

const Bytes kR = pattern(32, 0x30);
const Bytes kS = pattern(32, 0x50);
const Bytes kToken = pattern(32, 0xC0);

class AskTest : public hexra::tolk_test::ScriptedDeviceTest {
 protected:
  // The marker shows whether a refused call wrote to the status.
  void SetUp() override {
    ScriptedDeviceTest::SetUp();
    st = 0x55;
  }
  tolk_status_t st = 0;
};

// ---- key management ---------------------------------------------------------

TEST_F(AskTest, ManageSendsTheTokenMacAndUserInfoOnlyWhenGiven) {
  // The token serves as the HMAC key over the single subcommand byte, so the four requests below
  // share one MAC whatever their label or action.
  const Bytes mac = oracle::hmac(kToken, {TOLK_SUB_ASK_MANAGE});
  const Bytes info = pattern(ASK_USER_INFO_LEN, 0x01);
  // One reply for each of the four calls below.
  for (int i = 0; i < 4; ++i) dev().reply(cb::map({{0, cb::u(TOLK_OK)}}));
  EXPECT_EQ(hexra_tolk_ask_manage(kToken.data(), "k1", ASK_ACT_GENERATE, KEY_ECDSA_P256, &st),
            SUCCESS);
  EXPECT_EQ(hexra_tolk_ask_manage_ex(kToken.data(), "k1", ASK_ACT_GENERATE, KEY_ECDSA_P256,
                                     info.data(), ASK_USER_INFO_LEN, &st),
            SUCCESS);
  EXPECT_EQ(hexra_tolk_ask_manage_ex(kToken.data(), "k1", ASK_ACT_DELETE, KEY_ECDSA_P256, nullptr,
                                     0, &st),
            SUCCESS);
  // The pointer is valid but the length is 0: the length decides, and key 5 is left out just as
  // for a null pointer.
  EXPECT_EQ(hexra_tolk_ask_manage_ex(kToken.data(), "k1", ASK_ACT_ENABLE, 0, info.data(), 0, &st),
            SUCCESS);
  // The plain call sends the same four keys as the extended one without user info.
  const Bytes four = cb::map(
      {{1, cb::bytes(mac)}, {2, cb::text("k1")}, {3, cb::u(ASK_ACT_GENERATE)}, {4, cb::u(1)}});
  EXPECT_EQ(sent(0), four);
  EXPECT_EQ(dev().requests()[0].sub, TOLK_SUB_ASK_MANAGE);
  EXPECT_EQ(sent(1), cb::map({{1, cb::bytes(mac)},
                              {2, cb::text("k1")},
                              {3, cb::u(ASK_ACT_GENERATE)},
                              {4, cb::u(1)},
                              {5, cb::bytes(info)}}));
  EXPECT_EQ(
      sent(2),
      cb::map(
          {{1, cb::bytes(mac)}, {2, cb::text("k1")}, {3, cb::u(ASK_ACT_DELETE)}, {4, cb::u(1)}}));
  EXPECT_EQ(
      sent(3),
      cb::map(
          {{1, cb::bytes(mac)}, {2, cb::text("k1")}, {3, cb::u(ASK_ACT_ENABLE)}, {4, cb::u(0)}}));
}

TEST_F(AskTest, ManageRefusesBadUserInfoAndOversizedRequests) {
  // One byte longer than the valid length, so the 193-byte case still points at memory that
  // exists.
  const Bytes info(ASK_USER_INFO_LEN + 1, 0);
  // The label and user info make 392 bytes, and the 32-byte MAC brings that to 424 before any CBOR
  // heads are added.
  const std::string huge(200, 'L');  // with 192 bytes of user info, over 400 bytes
  struct Case {
    const char *name;
    // Takes the status pointer as a parameter so that the last case can ignore it and pass null.
    std::function<vorn_status_t(tolk_status_t *)> call;
  };
  const Case cases[] = {
      {"191 bytes",
       [&](tolk_status_t *s) {
         return hexra_tolk_ask_manage_ex(kToken.data(), "k", 1, 1, info.data(), 191, s);
       }},
      {"193 bytes",
       [&](tolk_status_t *s) {
         return hexra_tolk_ask_manage_ex(kToken.data(), "k", 1, 1, info.data(), 193, s);
       }},
      {"null user info with a length",
       [&](tolk_status_t *s) {
         return hexra_tolk_ask_manage_ex(kToken.data(), "k", 1, 1, nullptr, 192, s);
       }},
      {"request over 400 bytes",
       [&](tolk_status_t *s) {
         return hexra_tolk_ask_manage_ex(kToken.data(), huge.c_str(), 1, 1, info.data(), 192, s);
       }},
      {"null token", [](tolk_status_t *s) { return hexra_tolk_ask_manage(nullptr, "k", 1, 1, s); }},
      {"null label",
       [](tolk_status_t *s) { return hexra_tolk_ask_manage(kToken.data(), nullptr, 1, 1, s); }},
      {"null status",
       [](tolk_status_t *) { return hexra_tolk_ask_manage(kToken.data(), "k", 1, 1, nullptr); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // An OK reply is scripted, so a request that slipped through would return SUCCESS and be
    // noticed.
    dev().reply(cb::map({{0, cb::u(0)}}));
    EXPECT_EQ(c.call(&st), E_INVALID);
    EXPECT_TRUE(dev().requests().empty());
    EXPECT_EQ(st, 0x55);
  }
}

// ---- label list -------------------------------------------------------------

struct ListResult {
  vorn_status_t rc;
  std::uint32_t count;
  std::vector<std::string> labels;
};

// Runs the list into a heap array of exactly max_count slots.
ListResult list_into(std::uint32_t max_count, tolk_status_t *st) {
  // Zero slots still allocate one, because the fill and the smart pointer need something to hold;
  // the function itself is given a null pointer in that case.
  std::unique_ptr<Label[]> slots(new Label[max_count == 0 ? 1 : max_count]);
  // The fill has no zero byte. A label written without a terminator would run on through its slot,
  // reach the full slot size in strnlen and fail the length check below.
  std::memset(slots.get(), 0x7E, sizeof(Label) * (max_count == 0 ? 1 : max_count));
  ListResult r{};
  // A start value that no case expects, so a count that was not written is noticed.
  r.count = 99;
  r.rc = hexra_tolk_ask_list(max_count == 0 ? nullptr : slots.get(), max_count, &r.count, st);
  // Bounded by max_count as well, so that a count that is too large shows up as a wrong number and
  // not as a read past the slots.
  for (std::uint32_t i = 0; i < r.count && i < max_count; ++i) {
    r.labels.emplace_back(slots[i], strnlen(slots[i], sizeof(Label)));
    EXPECT_LT(r.labels.back().size(), sizeof(Label)) << "slot " << i << " not terminated";
  }
  return r;
}

TEST_F(AskTest, ListSendsNoPayloadAndDropsLabelsBeyondTheSlots) {
  // Contains the longest label that fits a slot, 23 bytes plus terminator, and an empty one, which
  // takes a slot like any other.
  const Bytes five =
      cb::map({{0, cb::u(0)},
               {1, cb::array({cb::text("a"), cb::text("bb"), cb::text(std::string(23, 'c')),
                              cb::text(""), cb::text("e")})}});
  struct Case {
    std::uint32_t max_count;
    std::vector<std::string> want;
  };
  // The count reports the labels stored, not those announced: five labels into two slots give 2,
  // into eight slots give 5. Running out of slots is not an error, so a caller cannot tell from
  // the result that labels were left out.
  const Case cases[] = {{0, {}},
                        {2, {"a", "bb"}},
                        {5, {"a", "bb", std::string(23, 'c'), "", "e"}},
                        {8, {"a", "bb", std::string(23, 'c'), "", "e"}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max_count);
    SetUp();
    dev().reply(five);
    const ListResult r = list_into(c.max_count, &st);
    EXPECT_EQ(r.rc, SUCCESS);
    EXPECT_EQ(r.count, c.want.size());
    EXPECT_EQ(r.labels, c.want);
    expect_payloadless(TOLK_SUB_ASK_LIST);
  }
}

TEST_F(AskTest, ListElementRules) {
  const Bytes a = cb::text("a");
  struct Case {
    const char *name;
    Bytes key1;
    vorn_status_t rc;
    std::vector<std::string> want;
  };
  // Labels read before a bad element stay in their slots and are counted, so want is filled even
  // for E_ERROR. The head 0x78 puts the length in one further byte and is accepted for 3 although
  // a shorter form exists; 0x79 uses two bytes and is refused even though its value is also 3.
  const Case cases[] = {
      {"empty array", cb::array({}), SUCCESS, {}},
      {"length in one following byte",
       cb::array({a, Bytes{0x78, 0x03, 'x', 'y', 'z'}}),
       SUCCESS,
       {"a", "xyz"}},
      {"23 bytes in one following byte",
       cb::array({cb::cat({Bytes{0x78, 23}, Bytes(23, 'q')})}),
       SUCCESS,
       {std::string(23, 'q')}},
      {"24-byte label", cb::array({a, cb::text(std::string(24, 'x')), a}), E_ERROR, {"a"}},
      {"length in two following bytes",
       cb::array({a, Bytes{0x79, 0x00, 0x03, 'x', 'y', 'z'}}),
       E_ERROR,
       {"a"}},
      {"byte string", cb::array({a, a, cb::bytes(3, 'x')}), E_ERROR, {"a", "a"}},
      {"integer", cb::array({cb::u(1)}), E_ERROR, {}},
      {"nested array", cb::array({a, cb::array({a})}), E_ERROR, {"a"}},
      {"key 1 a map", cb::map({{1, a}}), E_ERROR, {}},
      {"key 1 a text string", a, E_ERROR, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Assembled by hand so that key1 goes in unchanged, including heads longer than necessary: a
    // map of two pairs, 0: 0 and 1: the case's bytes.
    dev().reply(cb::cat({cb::head(5, 2), cb::u(0), cb::u(0), cb::u(1), c.key1}));
    // Eight slots are more than any case needs, so the number of slots does not limit the result
    // here.
    const ListResult r = list_into(8, &st);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.count, c.want.size());
    EXPECT_EQ(r.labels, c.want);
  }
}

TEST_F(AskTest, ListCountIsZeroUnlessTheDeviceListed) {
  struct Case {
    const char *name;
    std::function<void()> script;
    vorn_status_t rc;
  };
  const Case cases[] = {
      {"no key 1",
       [] {
         dev().reply(cb::map({{0, cb::u(0)}}));
       },
       E_ERROR},
      {"array runs past the window",
       [] {
         // 256 labels announced; the window holds about 220 of them, and the
         // bytes right behind it would complete the array.
         Bytes frame{0xC8, 0x01, 0xEF, 0x15, 0x0B, 0x00, 0xA2, 0x00, 0x00, 0x01, 0x99, 0x01, 0x00};
         // The map and array heads take 7 of the 448 bytes, leaving 441, enough for 220 two-byte
         // labels. 256 labels need 512 bytes, and the frame goes on for 641, so a reader that
         // ignored the window would find a complete array.
         frame.resize(6 + 448 + 200, 0x61);  // 0x61 0x61: the one-byte text "a", over and over
         dev().reply_raw(frame);
       },
       E_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.script();
    const ListResult r = list_into(8, &st);
    EXPECT_EQ(r.rc, c.rc);
    // Here nothing is kept, although many labels lie within the window. That differs from a bad
    // element in an array that fits, where the earlier labels are counted.
    EXPECT_EQ(r.count, 0u);
  }
}

// ---- key information --------------------------------------------------------

TEST_F(AskTest, GetInfoReadsEveryKeyAndDefaultsMissingOnesToZero) {
  AskInfoT info;
  // Filled so that a field the function leaves alone does not pass for zero.
  std::memset(&info, 0x7E, sizeof info);
  // Keys 2 and 4 are larger than what is kept of them: 0x101 is read as 1 and 0x100000007 as 7.
  // The label has 23 characters, the most that fit with a terminator.
  dev().reply(cb::map({{0, cb::u(0)},
                       {1, cb::text(std::string(23, 'n'))},
                       {2, cb::u(0x101)},
                       {3, cb::u(1)},
                       {4, cb::u(0x100000007ull)},
                       {5, cb::u(9)}}));
  ASSERT_EQ(hexra_tolk_ask_get_info("key", &info, &st), SUCCESS);
  EXPECT_EQ(sent(), cb::map({{1, cb::text("key")}}));
  EXPECT_EQ(dev().requests()[0].sub, TOLK_SUB_ASK_GET_INFO);
  EXPECT_EQ(std::string(info.label), std::string(23, 'n'));
  EXPECT_EQ(info.status, 1u);
  EXPECT_EQ(info.key_type, 1u);
  EXPECT_EQ(info.sign_counter, 7u);
  EXPECT_EQ(info.gen_counter, 9u);

  // A 24-byte label and missing keys leave zeros.
  std::memset(&info, 0x7E, sizeof info);
  // A label that is too long is treated like a missing one: the call succeeds and the field is
  // empty, whereas the list refuses a label of the same length.
  dev().reply(cb::map({{0, cb::u(0)}, {1, cb::text(std::string(24, 'n'))}, {3, cb::u(2)}}));
  ASSERT_EQ(hexra_tolk_ask_get_info("key", &info, &st), SUCCESS);
  AskInfoT want{};
  want.key_type = 2;
  // Comparing the whole record also catches bytes of the old fill left behind the empty label.
  EXPECT_EQ(as_bytes(&info, sizeof info), as_bytes(&want, sizeof want));
}

TEST_F(AskTest, GetInfoRefusesBadArgumentsWithoutSending) {
  AskInfoT info{};
  const std::string huge(70, 'x');  // over the 64-byte request buffer
  EXPECT_EQ(hexra_tolk_ask_get_info(huge.c_str(), &info, &st), E_INVALID);
  EXPECT_EQ(hexra_tolk_ask_get_info(nullptr, &info, &st), E_INVALID);
  EXPECT_EQ(hexra_tolk_ask_get_info("k", nullptr, &st), E_INVALID);
  EXPECT_TRUE(dev().requests().empty());
}

// ---- attestations -----------------------------------------------------------

TEST_F(AskTest, AttestationNonceLengthsAndRequests) {
  for (std::uint32_t n : {0u, 65u}) {
    // 65 bytes, so the longer of the two lengths is backed by real memory and is refused for its
    // value alone.
    const Bytes nonce(65, 1);
    std::uint8_t sig[64];
    EXPECT_EQ(hexra_tolk_ask_attestation("k", nonce.data(), n, sig, &st), E_INVALID);
    EXPECT_EQ(hexra_tolk_dik_attestation(nonce.data(), n, sig, nullptr, &st), E_INVALID);
  }
  EXPECT_TRUE(dev().requests().empty());
  EXPECT_EQ(st, 0x55);

  // r and s are under keys 1 and 2 here, not 2 and 3 as in a signing reply, which has the evidence
  // under 1. Both attestation commands use this layout.
  const Bytes reply = cb::map({{0, cb::u(0)}, {1, cb::bytes(kR)}, {2, cb::bytes(kS)}});
  for (std::size_t n : {std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(n);
    SetUp();
    const Bytes nonce = pattern(n, 0x21);
    Bytes sig(64, 0);
    dev().reply(reply);
    dev().reply(reply);
    ASSERT_EQ(hexra_tolk_ask_attestation("attest", nonce.data(), static_cast<std::uint32_t>(n),
                                         sig.data(), &st),
              SUCCESS);
    EXPECT_EQ(sig, cb::cat({kR, kS}));
    // Cleared so that the second command cannot pass with the signature the first one left.
    sig.assign(64, 0);
    ASSERT_EQ(hexra_tolk_dik_attestation(nonce.data(), static_cast<std::uint32_t>(n), sig.data(),
                                         nullptr, &st),
              SUCCESS);
    EXPECT_EQ(sig, cb::cat({kR, kS}));
    EXPECT_EQ(dev().requests()[0].sub, TOLK_SUB_ASK_ATTESTATION);
    // The application key's request has the label under key 1 and the nonce under 2. The DIK
    // request has no label, so its nonce moves to key 1.
    EXPECT_EQ(sent(0), cb::map({{1, cb::text("attest")}, {2, cb::bytes(nonce)}}));
    EXPECT_EQ(dev().requests()[1].sub, TOLK_SUB_DIK_ATTESTATION);
    EXPECT_EQ(sent(1), cb::map({{1, cb::bytes(nonce)}}));
  }
}

TEST_F(AskTest, AttestationReplyRules) {
  const Bytes nonce(8, 1);
  struct Case {
    const char *name;
    Bytes reply;
  };
  // Each reply carries 5 under key 3 although its signature is bad, which makes it possible to see
  // whether the counter was read before the failure.
  const Case cases[] = {
      {"no r", cb::map({{0, cb::u(0)}, {2, cb::bytes(kS)}, {3, cb::u(5)}})},
      {"no s", cb::map({{0, cb::u(0)}, {1, cb::bytes(kR)}, {3, cb::u(5)}})},
      {"r of 31 bytes",
       cb::map({{0, cb::u(0)}, {1, cb::bytes(31, 1)}, {2, cb::bytes(kS)}, {3, cb::u(5)}})},
      {"s a text string", cb::map({{0, cb::u(0)},
                                   {1, cb::bytes(kR)},
                                   {2, cb::text(std::string(32, 's'))},
                                   {3, cb::u(5)}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    dev().reply(c.reply);
    // The same reply twice, one for each of the two commands.
    dev().reply(c.reply);
    // Exactly 64 bytes on the heap, so the address sanitizer would report a write beyond the
    // signature.
    std::unique_ptr<std::uint8_t[]> sig(new std::uint8_t[64]);
    EXPECT_EQ(hexra_tolk_ask_attestation("k", nonce.data(), 8, sig.get(), &st), E_ERROR);
    std::uint32_t counter = 0xAAAA;
    EXPECT_EQ(hexra_tolk_dik_attestation(nonce.data(), 8, sig.get(), &counter, &st), E_ERROR);
    // The counter is taken from an OK reply before the signature is read.
    EXPECT_EQ(counter, 5u);
  }
}

TEST_F(AskTest, DikAttestationCounterIsOptional) {
  const Bytes nonce(8, 1);
  std::uint8_t sig[64];
  std::uint32_t counter = 0xAAAA;
  // 0x100000011 does not fit 32 bits; the low part, 0x11, is delivered.
  dev().reply(
      cb::map({{0, cb::u(0)}, {1, cb::bytes(kR)}, {2, cb::bytes(kS)}, {3, cb::u(0x100000011ull)}}));
  ASSERT_EQ(hexra_tolk_dik_attestation(nonce.data(), 8, sig, &counter, &st), SUCCESS);
  EXPECT_EQ(counter, 0x11u);
  counter = 0xAAAA;
  // A counter of the wrong type is no error: the signature is still delivered and the caller's
  // variable keeps its value. A caller that needs to notice this has to preset it, as the line
  // above does.
  dev().reply(cb::map({{0, cb::u(0)}, {1, cb::bytes(kR)}, {2, cb::bytes(kS)}, {3, cb::text("1")}}));
  ASSERT_EQ(hexra_tolk_dik_attestation(nonce.data(), 8, sig, &counter, &st), SUCCESS);
  EXPECT_EQ(counter, 0xAAAAu);
}

// ---- counters and the DIK public key ----------------------------------------

TEST_F(AskTest, CounterRequests) {
  std::uint32_t value = 0;
  // The application-key counter belongs to one label, so a null label is refused before sending.
  // The DIK counter below accepts null.
  EXPECT_EQ(hexra_tolk_get_counter(CTR_ASK, nullptr, &value, &st), E_INVALID);
  EXPECT_TRUE(dev().requests().empty());

  for (int i = 0; i < 3; ++i) {
    // 2^32 + 77, of which the low 32 bits, 77, are returned.
    dev().reply(cb::map({{0, cb::u(0)}, {1, cb::u(0x100000000ull + 77)}}));
  }
  ASSERT_EQ(hexra_tolk_get_counter(CTR_ASK, "key", &value, &st), SUCCESS);
  EXPECT_EQ(value, 77u);
  ASSERT_EQ(hexra_tolk_get_counter(CTR_DIK, nullptr, &value, &st), SUCCESS);
  // A counter number that is neither of the two named ones is passed to the device as it is, and
  // the label is dropped: it is sent for CTR_ASK alone.
  ASSERT_EQ(hexra_tolk_get_counter(9, "ignored", &value, &st), SUCCESS);
  EXPECT_EQ(dev().requests()[0].sub, TOLK_SUB_GET_COUNTER);
  EXPECT_EQ(sent(0), cb::map({{1, cb::u(CTR_ASK)}, {2, cb::text("key")}}));
  EXPECT_EQ(sent(1), cb::map({{1, cb::u(CTR_DIK)}}));
  EXPECT_EQ(sent(2), cb::map({{1, cb::u(9)}}));
}

TEST_F(AskTest, CounterReplyRules) {
  struct Case {
    const char *name;
    Bytes reply;
    vorn_status_t rc;
    std::uint32_t value;
  };
  // On failure the caller's value is left as it was. The largest 32-bit number is an ordinary
  // result and does not signal an error.
  const Case cases[] = {
      {"no key 1", cb::map({{0, cb::u(0)}}), E_ERROR, 0xAAAA},
      {"key 1 a byte string", cb::map({{0, cb::u(0)}, {1, cb::bytes(4, 1)}}), E_ERROR, 0xAAAA},
      {"largest value", cb::map({{0, cb::u(0)}, {1, cb::u(0xFFFFFFFFu)}}), SUCCESS, 0xFFFFFFFFu},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    dev().reply(c.reply);
    std::uint32_t value = 0xAAAA;
    EXPECT_EQ(hexra_tolk_get_counter(CTR_DIK, nullptr, &value, &st), c.rc);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
