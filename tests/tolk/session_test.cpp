// Opening a signing session: the session verification request with its MAC
// under k_mac, the checks of the device's reply and response MAC, and the
// Effective_Policy_Auth check that guards the SignSessionT. Expected MACs and
// arrays are computed here with OpenSSL over bytes built with cb::.
// The outcomes every command shares (refusal, failed exchange, undecodable
// reply) are checked once for all of them in common_outcomes_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cbor_build.h"
#include "hexra/tolk.h"
#include "scripted_fixture.h"
#include "session_encode.h"
#include "sign_oracle.h"
#include "test_bytes.h"

namespace {

namespace cb = hexra::tolk_test::cb;
namespace oracle = hexra::tolk_test::oracle;
using Bytes = std::vector<std::uint8_t>;
using cb::map_of;
using cb::Pairs;

using hexra::tolk_test::pattern;

// Replaces the value of the pair with this key and keeps the order of the list. When the key is
// absent nothing changes and nothing is added, so a table case must name a key that Grant::pairs()
// really emits.
void set_key(Pairs &pairs, std::uint64_t key, Bytes value) {
  for (auto &[k, v] : pairs) {
    if (k == key) v = std::move(value);
  }
}

// Removes the pair instead of blanking its value, so that map_of encodes a map in which the key
// does not occur at all.
void drop_key(Pairs &pairs, std::uint64_t key) {
  std::erase_if(pairs, [key](const auto &p) { return p.first == key; });
}

using hexra::tolk_test::as_bytes;

// One key serves both sides: call() hands it to the command and Grant signs with it by default. An
// unedited Grant therefore verifies, and a case has to change something to fail.
const Bytes kMacKey(32, 0x4B);
// The token passed to hexra_tolk_sign_session_init. It is unrelated to token_enc in Grant, which
// is only a byte pattern here and is never decrypted by these tests.
const Bytes kToken = pattern(32, 0xC0);

// What a device grants and how it answers: the reply carries these fields and
// a response MAC computed over them with `mac_key`.
struct Grant {
  Bytes token_iv = pattern(16, 0x10);
  Bytes token_enc = pattern(32, 0x20);
  // An empty optional leaves key 2 out of the reply; the MAC is then computed over 0 unless
  // mac_retries says otherwise.
  std::optional<std::uint64_t> retries = 7;
  Bytes session_id = pattern(16, 0x40);
  // The integers are 64 bits wide, although the host keeps 32 or 8 bits of them, so that a case
  // can put a value on the wire that does not fit.
  std::uint64_t seq = 100;
  std::uint64_t uv_window = 600000;
  std::uint64_t up_policy = UP_POLICY_CACHED;
  std::uint64_t up_window = 30000;
  // A plain pattern, not a valid policy MAC. Opening the session only copies it, so the reply
  // tests pass with it; a test that goes on to hexra_tolk_sign_session_init must set it with
  // policy_auth().
  Bytes epa = pattern(32, 0x60);
  // The retries value the device MACs: what the host will have stored.
  std::optional<std::uint32_t> mac_retries;
  // Changing this signs the reply with a key the host does not hold.
  Bytes mac_key = kMacKey;

  // The nine items follow the order of reply keys 3, 4, 2, 5 to 10: the retries count comes third
  // here although its key is lower. Its value is mac_retries if set, else the low 32 bits of
  // retries, else 0. For example, retries = 0x100000005 is MACed as 5.
  Bytes response_array() const {
    const std::uint32_t r =
        mac_retries ? *mac_retries : static_cast<std::uint32_t>(retries.value_or(0));
    // Integers enter the MAC as a host would store them (low 32 or 8 bits),
    // so an out-of-range value is caught by its range check, not the MAC.
    return cb::array({cb::bytes(token_iv), cb::bytes(token_enc), cb::u(r), cb::bytes(session_id),
                      cb::u(static_cast<std::uint32_t>(seq)),
                      cb::u(static_cast<std::uint32_t>(uv_window)),
                      cb::u(static_cast<std::uint8_t>(up_policy)),
                      cb::u(static_cast<std::uint32_t>(up_window)), cb::bytes(epa)});
  }

  // The MAC under key 11 is computed when this runs. Edits to the Grant beforehand are covered by
  // it, while edits to the returned pairs leave the old MAC in place; the tests use the first way
  // for signed oddities and the second for forgeries. The status under key 0 is not an item of the
  // MACed array.
  Pairs pairs() const {
    Pairs p{{0, cb::u(TOLK_OK)}};
    if (retries) p.emplace_back(2, cb::u(*retries));
    p.insert(p.end(), {{3, cb::bytes(token_iv)},
                       {4, cb::bytes(token_enc)},
                       {5, cb::bytes(session_id)},
                       {6, cb::u(seq)},
                       {7, cb::u(uv_window)},
                       {8, cb::u(up_policy)},
                       {9, cb::u(up_window)},
                       {10, cb::bytes(epa)},
                       {11, cb::bytes(oracle::hmac(mac_key, response_array()))}});
    return p;
  }
};

// Effective_Policy_Auth as the device computes it under the UV token.
Bytes policy_auth(const Bytes &token, const Bytes &sid, std::uint64_t seq, const std::string &label,
                  std::uint64_t uv_window, std::uint64_t up_policy, std::uint64_t up_window) {
  // The token is the HMAC key and the label enters as a CBOR text string. The item order is fixed:
  // session id, sequence, label, UV window, UP policy, UP window. Swapping two of them would
  // produce a different MAC.
  return oracle::hmac(token, cb::array({cb::bytes(sid), cb::u(seq), cb::text(label),
                                        cb::u(uv_window), cb::u(up_policy), cb::u(up_window)}));
}

// Holds valid arguments for one call of the command. Tests change a member or queue a reply, then
// use call(); loops run SetUp() again for each case to drop earlier requests and refill the
// response.
class SessionEnc : public hexra::tolk_test::ScriptedDeviceTest {
 protected:
  // opts.ask_label points into the label member, so a test that assigns label has to run this
  // again or set the pointer itself. The 0xCC fill makes an untouched response distinguishable
  // from a zeroed one. The status st is not reset here.
  void SetUp() override {
    ScriptedDeviceTest::SetUp();
    host_pub[0] = 0x04;
    opts = SessionOptionsT{label.c_str(), 0, UP_POLICY_CACHED, 30000};
    std::memset(&resp, 0xCC, sizeof resp);
  }

  // Reads the members at the moment of the call, so the reply must already be queued and opts
  // final. The key is fixed to kMacKey; a wrong key is simulated on the device's side.
  vorn_status_t call() {
    return hexra_tolk_uv_authenticate_session_enc(host_pub.data(), iv.data(), pin_enc.data(),
                                                  kMacKey.data(), &opts, &resp, &st);
  }

  // Builds the request from the current opts, so it has to be called before they change. The MACed
  // array holds the values of keys 2 to 9 in the same order, without the keys, and the MAC itself
  // follows under key 10.
  Bytes expected_request() const {
    const std::string l = opts.ask_label;
    const Bytes auth = cb::array(
        {cb::bytes(host_pub), cb::bytes(iv), cb::bytes(pin_enc), cb::u(PERMISSION_ASK_SIGN_SESSION),
         cb::text(l), cb::u(opts.requested_uv_window_ms), cb::u(opts.requested_up_policy),
         cb::u(opts.requested_up_window_ms)});
    return cb::map({{2, cb::bytes(host_pub)},
                    {3, cb::bytes(iv)},
                    {4, cb::bytes(pin_enc)},
                    {5, cb::u(PERMISSION_ASK_SIGN_SESSION)},
                    {6, cb::text(l)},
                    {7, cb::u(opts.requested_uv_window_ms)},
                    {8, cb::u(opts.requested_up_policy)},
                    {9, cb::u(opts.requested_up_window_ms)},
                    {10, cb::bytes(oracle::hmac(kMacKey, auth))}});
  }

  Bytes host_pub = pattern(65, 0x80);
  Bytes iv = pattern(16, 0xA0);
  Bytes pin_enc = pattern(32, 0xB0);
  std::string label = "signer";
  SessionOptionsT opts{};
  SessionResponseT resp{};
  // A marker value: still finding 0x55 after a refused call shows that the status was not written.
  tolk_status_t st = 0x55;
};

// ---- request ----------------------------------------------------------------

TEST_F(SessionEnc, RequestCarriesTheNinePairsAndTheMacOverTheEightItemArray) {
  struct Case {
    std::string label;
    std::uint32_t uv_window;
    std::uint8_t up_policy;
    std::uint32_t up_window;
  };
  // The cases move across CBOR length steps. A 23-character label is the longest that is accepted
  // and the longest whose length fits the head byte; 24 is the first integer that needs an extra
  // byte; 0xFFFFFFFF needs four.
  const Case cases[] = {{"signer", 0, UP_POLICY_NONE, 0},
                        {"k", 1800000, UP_POLICY_CACHED, 30000},
                        {std::string(23, 'L'), 0xFFFFFFFFu, UP_POLICY_DIRECT, 24}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    dev().reset();
    opts = SessionOptionsT{c.label.c_str(), c.uv_window, c.up_policy, c.up_window};
    // The same grant answers all three requests, also where another policy was asked for. This
    // command accepts any policy value that fits 8 bits and is covered by the MAC; comparing it
    // with the request is not its job.
    dev().reply(map_of(Grant{}.pairs()));
    EXPECT_EQ(call(), SUCCESS);
    const auto &reqs = dev().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].sub, TOLK_SUB_UV_AUTHENTICATE);
    EXPECT_EQ(reqs[0].feature, TOLK_FEATURE);
    EXPECT_EQ(reqs[0].expected, TOLK_REPLY_FRAME_LEN);
    EXPECT_TRUE(reqs[0].crc_ok);
    // Comparing the whole payload also fixes the key order and the shortest integer forms, which a
    // field-by-field check would miss.
    EXPECT_EQ(reqs[0].payload, expected_request());
  }
}

// A zero window must be sent as an explicit value in both the map and the MACed array. Leaving it
// out would shift the array items and give a different MAC.
TEST_F(SessionEnc, ZeroWindowGoesOutAsTheSingleByteZero) {
  opts.requested_uv_window_ms = 0;
  dev().reply(map_of(Grant{}.pairs()));
  ASSERT_EQ(call(), SUCCESS);
  const Bytes &p = dev().requests().at(0).payload;
  // Key 7, its value 0, then key 8. Including the next key shows that the value ends after one
  // byte.
  const Bytes key7_zero{0x07, 0x00, 0x08};
  EXPECT_NE(std::search(p.begin(), p.end(), key7_zero.begin(), key7_zero.end()), p.end());

  Bytes arr(hexra::tolk::kUvRequestAuthCap);
  std::uint8_t buf[hexra::tolk::kUvRequestAuthCap];
  std::size_t n = 0;
  // The encoder takes the label length as an argument and reports the bytes written in n, so only
  // the first n bytes of the buffer are compared.
  ASSERT_TRUE(hexra::tolk::encode_uv_request(host_pub.data(), iv.data(), pin_enc.data(), opts,
                                             label.size(), buf, &n));
  // The permission and the zero window are written as literals here, so the check does not lean on
  // the constant or on the helper that encodes integers.
  EXPECT_EQ(Bytes(buf, buf + n),
            cb::array({cb::bytes(host_pub), cb::bytes(iv), cb::bytes(pin_enc), cb::u(2),
                       cb::text(label), Bytes{0x00}, cb::u(UP_POLICY_CACHED), cb::u(30000)}));
}

// Each case spoils exactly one argument of an otherwise valid call. The refusal must come before
// any request is sent and before status or response are touched.
TEST_F(SessionEnc, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  // One character more than the longest accepted label of 23.
  const std::string long_label(24, 'x');
  struct Case {
    const char *name;
    // The pointers are passed by reference so that a case can null the argument itself; the label
    // and policy cases go through the options pointer and edit what it points to.
    std::function<void(const std::uint8_t *&, const std::uint8_t *&, const std::uint8_t *&,
                       const std::uint8_t *&, SessionOptionsT *&, SessionResponseT *&,
                       tolk_status_t *&)>
        mutate;
  };
  const Case cases[] = {
      {"null host_pub",
       [](auto &hp, auto &, auto &, auto &, auto &, auto &, auto &) { hp = nullptr; }},
      {"null iv", [](auto &, auto &i, auto &, auto &, auto &, auto &, auto &) { i = nullptr; }},
      {"null pin", [](auto &, auto &, auto &p, auto &, auto &, auto &, auto &) { p = nullptr; }},
      {"null k_mac", [](auto &, auto &, auto &, auto &k, auto &, auto &, auto &) { k = nullptr; }},
      {"null options",
       [](auto &, auto &, auto &, auto &, auto &o, auto &, auto &) { o = nullptr; }},
      {"null response",
       [](auto &, auto &, auto &, auto &, auto &, auto &r, auto &) { r = nullptr; }},
      {"null status", [](auto &, auto &, auto &, auto &, auto &, auto &, auto &s) { s = nullptr; }},
      {"null label",
       [](auto &, auto &, auto &, auto &, auto &o, auto &, auto &) { o->ask_label = nullptr; }},
      {"empty label",
       [](auto &, auto &, auto &, auto &, auto &o, auto &, auto &) { o->ask_label = ""; }},
      {"24-byte label", [&](auto &, auto &, auto &, auto &, auto &o, auto &,
                            auto &) { o->ask_label = long_label.c_str(); }},
      {"policy 0",
       [](auto &, auto &, auto &, auto &, auto &o, auto &, auto &) { o->requested_up_policy = 0; }},
      {"policy 4",
       [](auto &, auto &, auto &, auto &, auto &o, auto &, auto &) { o->requested_up_policy = 4; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::uint8_t *hp = host_pub.data(), *i = iv.data(), *p = pin_enc.data(),
                       *k = kMacKey.data();
    // The cases edit this copy, which leaves the fixture's options as SetUp() made them.
    SessionOptionsT o = opts;
    SessionOptionsT *po = &o;
    SessionResponseT *pr = &resp;
    tolk_status_t *ps = &st;
    c.mutate(hp, i, p, k, po, pr, ps);
    // A good reply is waiting, so a command that sent the request in spite of the bad argument
    // would succeed and be noticed.
    dev().reply(map_of(Grant{}.pairs()));
    EXPECT_EQ(hexra_tolk_uv_authenticate_session_enc(hp, i, p, k, po, pr, ps), E_INVALID);
    EXPECT_TRUE(dev().requests().empty());
    EXPECT_EQ(st, 0x55);
    // Compares the whole struct with the fill pattern, padding included, so a partial write or an
    // early zeroing shows up too.
    EXPECT_EQ(as_bytes(&resp, sizeof resp), Bytes(sizeof resp, 0xCC));
  }
}

// ---- reply ------------------------------------------------------------------

TEST_F(SessionEnc, VerifiedReplyFillsTheResponse) {
  // The response starts as 0xCC bytes, so each expected value must have been copied from the
  // reply. The literals are the Grant defaults.
  const Grant g;
  dev().reply(map_of(g.pairs()));
  ASSERT_EQ(call(), SUCCESS);
  EXPECT_EQ(st, TOLK_OK);
  EXPECT_EQ(as_bytes(resp.token_iv, 16), g.token_iv);
  EXPECT_EQ(as_bytes(resp.token_enc, 32), g.token_enc);
  EXPECT_EQ(resp.retries_remaining, 7u);
  EXPECT_EQ(as_bytes(resp.session_id, 16), g.session_id);
  EXPECT_EQ(resp.initial_sequence, 100u);
  EXPECT_EQ(resp.effective_uv_window_ms, 600000u);
  EXPECT_EQ(resp.effective_up_policy, UP_POLICY_CACHED);
  EXPECT_EQ(resp.effective_up_window_ms, 30000u);
  EXPECT_EQ(as_bytes(resp.effective_policy_auth, 32), g.epa);
}

// The upper edge of what is accepted. Keys 6, 7 and 9 may use all 32 bits and key 8 all 8 bits.
// Key 2 has no such limit: a larger count is cut to its low 32 bits, so 0x100000005 is stored and
// MACed as 5.
TEST_F(SessionEnc, LargestValuesAndTheRetriesAsStoredAreVerified) {
  struct Case {
    const char *name;
    std::function<void(Grant &)> edit;
    std::uint32_t retries;
  };
  const Case cases[] = {
      {"key 6 = 0xFFFFFFFF", [](Grant &g) { g.seq = 0xFFFFFFFFu; }, 7},
      {"key 7 = 0xFFFFFFFF", [](Grant &g) { g.uv_window = 0xFFFFFFFFu; }, 7},
      {"key 8 = 255", [](Grant &g) { g.up_policy = 255; }, 7},
      {"key 9 = 0xFFFFFFFF", [](Grant &g) { g.up_window = 0xFFFFFFFFu; }, 7},
      {"no key 2, MAC over 0", [](Grant &g) { g.retries.reset(); }, 0},
      {"key 2 above 32 bits, MAC over its low bits", [](Grant &g) { g.retries = 0x100000005ull; },
       5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Grant g;
    c.edit(g);
    dev().reply(map_of(g.pairs()));
    EXPECT_EQ(call(), SUCCESS);
    EXPECT_EQ(resp.retries_remaining, c.retries);
    // The casts lose nothing here, since these cases keep the four fields within the width of the
    // response members.
    EXPECT_EQ(resp.initial_sequence, static_cast<std::uint32_t>(g.seq));
    EXPECT_EQ(resp.effective_uv_window_ms, static_cast<std::uint32_t>(g.uv_window));
    EXPECT_EQ(resp.effective_up_policy, static_cast<std::uint8_t>(g.up_policy));
    EXPECT_EQ(resp.effective_up_window_ms, static_cast<std::uint32_t>(g.up_window));
  }
}

// Every case starts from a good reply and edits the pairs afterwards, so key 11 keeps the MAC of
// the unedited grant unless the case replaces it.
TEST_F(SessionEnc, MalformedOrForgedReplyIsAnError) {
  const Bytes good_mac = oracle::hmac(kMacKey, Grant{}.response_array());
  // Flips one bit of the good MAC. It is used on bytes 0 and 31, because a comparison that stopped
  // early or started late would miss one end.
  auto flipped = [&](std::size_t i) {
    Bytes m = good_mac;
    m[i] ^= 0x01;
    return cb::bytes(m);
  };
  struct Case {
    const char *name;
    std::function<void(Pairs &)> edit;
  };
  // Lengths are one off the required size. The text strings have the right length, 16 or 32, so
  // that only their CBOR type is wrong.
  const Case cases[] = {
      {"key 3 missing", [](Pairs &p) { drop_key(p, 3); }},
      {"key 3 of 15 bytes", [](Pairs &p) { set_key(p, 3, cb::bytes(15, 1)); }},
      {"key 3 of 17 bytes", [](Pairs &p) { set_key(p, 3, cb::bytes(17, 1)); }},
      {"key 3 a text string", [](Pairs &p) { set_key(p, 3, cb::text("0123456789abcdef")); }},
      {"key 4 missing", [](Pairs &p) { drop_key(p, 4); }},
      {"key 4 of 31 bytes", [](Pairs &p) { set_key(p, 4, cb::bytes(31, 1)); }},
      {"key 5 missing", [](Pairs &p) { drop_key(p, 5); }},
      {"key 5 of 17 bytes", [](Pairs &p) { set_key(p, 5, cb::bytes(17, 1)); }},
      {"key 6 missing", [](Pairs &p) { drop_key(p, 6); }},
      {"key 6 a byte string", [](Pairs &p) { set_key(p, 6, cb::bytes(4, 0)); }},
      {"key 6 negative", [](Pairs &p) { set_key(p, 6, cb::neg(0)); }},
      {"key 7 missing", [](Pairs &p) { drop_key(p, 7); }},
      {"key 8 missing", [](Pairs &p) { drop_key(p, 8); }},
      {"key 9 missing", [](Pairs &p) { drop_key(p, 9); }},
      {"key 10 missing", [](Pairs &p) { drop_key(p, 10); }},
      {"key 10 of 33 bytes", [](Pairs &p) { set_key(p, 10, cb::bytes(33, 1)); }},
      {"key 11 missing", [](Pairs &p) { drop_key(p, 11); }},
      {"key 11 of 31 bytes", [](Pairs &p) { set_key(p, 11, cb::bytes(31, 1)); }},
      {"key 11 a text string", [](Pairs &p) { set_key(p, 11, cb::text(std::string(32, 'm'))); }},
      {"MAC differs in its first byte", [&](Pairs &p) { set_key(p, 11, flipped(0)); }},
      {"MAC differs in its last byte", [&](Pairs &p) { set_key(p, 11, flipped(31)); }},
      {"MAC under another key",
       [](Pairs &p) {
         set_key(p, 11, cb::bytes(oracle::hmac(Bytes(32, 0x4C), Grant{}.response_array())));
       }},
      {"retries changed after MACing", [](Pairs &p) { set_key(p, 2, cb::u(6)); }},
      {"granted policy changed after MACing",
       [](Pairs &p) { set_key(p, 8, cb::u(UP_POLICY_NONE)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Pairs p = Grant{}.pairs();
    c.edit(p);
    dev().reply(map_of(p));
    EXPECT_EQ(call(), E_ERROR);
    // The status is the device's word from key 0 and is already stored when the later checks fail.
    // TOLK_OK therefore does not mean that the response is valid; the return code has to be looked
    // at as well.
    EXPECT_EQ(st, TOLK_OK);
  }
}

// The grant is edited before signing, and response_array() MACs the low bits, so the MAC fits what
// a truncating host would compute. Key 6 = 0x100000064 would shrink to 100, the usual sequence,
// and key 8 = 0x102 to 2. Only the range check can refuse these.
TEST_F(SessionEnc, OutOfRangeIntegersAreRefusedEvenUnderAMatchingMac) {
  struct Case {
    const char *name;
    std::function<void(Grant &)> edit;
  };
  const Case cases[] = {
      {"key 6 = 0x100000000", [](Grant &g) { g.seq = 0x100000000ull; }},
      {"key 6 = 0x100000064", [](Grant &g) { g.seq = 0x100000064ull; }},
      {"key 7 = 0x100000000", [](Grant &g) { g.uv_window = 0x100000000ull; }},
      {"key 8 = 256", [](Grant &g) { g.up_policy = 256; }},
      {"key 8 = 0x102", [](Grant &g) { g.up_policy = 0x102; }},
      {"key 9 = 0x100000000", [](Grant &g) { g.up_window = 0x100000000ull; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Grant g;
    c.edit(g);
    dev().reply(map_of(g.pairs()));
    EXPECT_EQ(call(), E_ERROR);
  }
}

TEST_F(SessionEnc, ReplyWithoutKey2IsVerifiedWithRetriesZero) {
  Grant g;
  g.retries.reset();
  g.mac_retries = 3;  // a device that MACed a count it did not send
  dev().reply(map_of(g.pairs()));
  // The host puts 0 in the array for the absent count while the device MACed 3, so the two MACs
  // differ.
  EXPECT_EQ(call(), E_ERROR);

  SetUp();
  // With 0 on both sides the same reply verifies, which shows that the missing key alone is no
  // error.
  g.mac_retries = 0;
  dev().reply(map_of(g.pairs()));
  EXPECT_EQ(call(), SUCCESS);
  EXPECT_EQ(resp.retries_remaining, 0u);
}

// A failed call does not clear the response. Keys 3 and 5 were already copied when key 6 failed
// its range check, whereas the later policy field is 0 and not 0xCC, so the struct was zeroed
// before reading began. Callers must not use the response after E_ERROR.
TEST_F(SessionEnc, FieldsReadBeforeABadKeyStayFilled) {
  Pairs p = Grant{}.pairs();
  set_key(p, 6, cb::u(0x100000000ull));
  dev().reply(map_of(p));
  ASSERT_EQ(call(), E_ERROR);
  EXPECT_EQ(as_bytes(resp.token_iv, 16), Grant{}.token_iv);
  EXPECT_EQ(as_bytes(resp.session_id, 16), Grant{}.session_id);
  EXPECT_EQ(resp.initial_sequence, 0u);
  EXPECT_EQ(resp.effective_up_policy, 0u);
}

// Without key 2, or with key 2 of the wrong kind, a refusal leaves the
// retries count 0 like the rest of the response.
TEST_F(SessionEnc, RefusalWithoutARetriesCountLeavesTheResponseZero) {
  // The refusals carry no MAC and still return SUCCESS: the exchange worked, and the device's
  // answer is in the status. The second reply has key 2 as text, which is ignored and not treated
  // as an error.
  for (const Bytes &reply : {cb::map({{0, cb::u(TOLK_UV_REQUIRED)}}),
                             cb::map({{0, cb::u(TOLK_UV_REQUIRED)}, {2, cb::text("3")}})}) {
    SetUp();
    dev().reply(reply);
    EXPECT_EQ(call(), SUCCESS);
    EXPECT_EQ(st, TOLK_UV_REQUIRED);
    EXPECT_EQ(as_bytes(&resp, sizeof resp), Bytes(sizeof resp, 0));
  }
}

// A decoder that looked past the 448-byte reply window would find a valid MAC
// there; the command must not.
TEST_F(SessionEnc, ReplyIsReadOnlyInsideItsWindow) {
  const Grant g;
  Pairs p = g.pairs();
  const Bytes mac = oracle::hmac(kMacKey, g.response_array());
  drop_key(p, 11);
  Bytes payload = map_of(p);
  // Raises the pair count in the map's head byte, here from 10 to 12. That works because counts up
  // to 23 sit in the low bits of that byte.
  payload[0] = static_cast<std::uint8_t>(payload[0] + 2);  // two more pairs: a filler, then key 11
  // Sizes the filler so that the 32 bytes of the MAC would start exactly at the end of the window.
  // The 3-byte string head assumes a filler of at least 256 bytes. If the status and policy take
  // one byte each, the payload has 126 bytes so far and the filler gets 315.
  const std::size_t filler = 448 - payload.size() - 1 /*key*/ - 3 /*bstr head*/ - 1 - 2;
  const Bytes tail =
      cb::cat({cb::u(20), cb::head(2, filler), Bytes(filler, 0), cb::u(11), {0x58, 0x20}});
  payload.insert(payload.end(), tail.begin(), tail.end());
  // Guards the arithmetic above: the window must end right after the head of key 11, which
  // announces 32 bytes that are not inside it.
  ASSERT_EQ(payload.size(), 448u);

  // The first two bytes are 456, low byte first, the usual reply length. With 6 header bytes and
  // 448 of payload the MAC begins at offset 454, and the frame runs to 486 bytes.
  Bytes frame{0xC8, 0x01, 0xEF, 0x15, 0x08, 0x00};
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.insert(frame.end(), mac.begin(), mac.end());  // right behind the window
  dev().reply_raw(frame);
  EXPECT_EQ(call(), E_ERROR);
}

// ---- encoders ---------------------------------------------------------------

TEST(SessionEncoders, ResponseAndPolicyArraysMatchIndependentBytes) {
  // Both encoders feed a MAC, so one wrong byte would make every verification fail. The struct is
  // filled with the Grant defaults, which makes response_array() the expected result.
  SessionResponseT r{};
  const Grant g;
  std::memcpy(r.token_iv, g.token_iv.data(), 16);
  std::memcpy(r.token_enc, g.token_enc.data(), 32);
  r.retries_remaining = 7;
  std::memcpy(r.session_id, g.session_id.data(), 16);
  r.initial_sequence = 100;
  r.effective_uv_window_ms = 600000;
  r.effective_up_policy = UP_POLICY_CACHED;
  r.effective_up_window_ms = 30000;
  std::memcpy(r.effective_policy_auth, g.epa.data(), 32);
  std::uint8_t buf[hexra::tolk::kUvResponseCap];
  std::size_t n = 0;
  ASSERT_TRUE(hexra::tolk::encode_uv_response(r, buf, &n));
  EXPECT_EQ(Bytes(buf, buf + n), g.response_array());

  // The longest label and the largest integers give the longest encoding: 1 + 17 + 5 + 24 + 5 + 2
  // + 5 = 59 bytes, which the buffer of kEffectivePolicyCap bytes has to hold.
  const std::string label(23, 'Q');
  std::uint8_t pbuf[hexra::tolk::kEffectivePolicyCap];
  ASSERT_TRUE(hexra::tolk::encode_effective_policy(g.session_id.data(), 0xFFFFFFFFu, label.c_str(),
                                                   label.size(), 0xFFFFFFFFu, 255, 0xFFFFFFFFu,
                                                   pbuf, &n));
  EXPECT_EQ(Bytes(pbuf, pbuf + n),
            cb::array({cb::bytes(g.session_id), cb::u(0xFFFFFFFFu), cb::text(label),
                       cb::u(0xFFFFFFFFu), cb::u(255), cb::u(0xFFFFFFFFu)}));
}

// ---- session initialisation -------------------------------------------------

// Members are public: the case tables edit them through a reference.
class SessionInit : public ::testing::Test {
 public:
  // The policy is signed last because it covers the response fields and the label set before it.
  // The session is filled with 0x77 so that an untouched record can be told from a zeroed one.
  void SetUp() override {
    opts = SessionOptionsT{label.c_str(), 0, UP_POLICY_CACHED, 30000};
    std::memset(&resp, 0, sizeof resp);
    std::memcpy(resp.session_id, sid.data(), 16);
    resp.initial_sequence = 100;
    resp.effective_uv_window_ms = 600000;
    resp.effective_up_policy = UP_POLICY_CACHED;
    resp.effective_up_window_ms = 30000;
    sign_policy(kToken);
    std::memset(&session, 0x77, sizeof session);
  }
  // Signs the current response and options again after an edit. The session id is taken from sid,
  // not from the response, and the label must not be null because it is turned into a std::string.
  void sign_policy(const Bytes &token) {
    const Bytes epa =
        policy_auth(token, sid, resp.initial_sequence, opts.ask_label, resp.effective_uv_window_ms,
                    resp.effective_up_policy, resp.effective_up_window_ms);
    std::memcpy(resp.effective_policy_auth, epa.data(), 32);
  }
  // A snapshot of the whole record, padding included, for the checks that a refused call leaves it
  // alone.
  Bytes session_bytes() const { return as_bytes(&session, sizeof session); }

  std::string label = "signer";
  Bytes sid = pattern(16, 0x40);
  SessionOptionsT opts{};
  SessionResponseT resp{};
  SignSessionT session{};
};

TEST_F(SessionInit, VerifiedPolicyFillsTheSession) {
  label = std::string(23, 'L');
  // Needed after the new label: opts must point to its current characters, and the policy has to
  // be signed over them.
  SetUp();
  ASSERT_EQ(hexra_tolk_sign_session_init(&session, kToken.data(), &opts, &resp), SUCCESS);
  EXPECT_EQ(as_bytes(session.token, 32), kToken);
  EXPECT_EQ(as_bytes(session.session_id, 16), sid);
  // Reads a fixed 23 characters, so that the terminator in the last byte of the 24-byte field can
  // be checked on its own.
  EXPECT_EQ(std::string(session.ask_label, 23), label);
  EXPECT_EQ(session.ask_label[23], '\0');
  EXPECT_EQ(session.next_sequence, 100u);
  EXPECT_EQ(session.uv_window_ms, 600000u);
  EXPECT_EQ(session.up_policy, UP_POLICY_CACHED);
  EXPECT_EQ(session.up_window_ms, 30000u);
}

TEST_F(SessionInit, ShortLabelLeavesTheRestOfTheFieldZero) {
  ASSERT_EQ(hexra_tolk_sign_session_init(&session, kToken.data(), &opts, &resp), SUCCESS);
  // The record held 0x77 bytes before, so the 18 zeros after the 6 letters of "signer" must have
  // been written by the call.
  EXPECT_EQ(as_bytes(session.ask_label, sizeof session.ask_label),
            cb::cat({Bytes(label.begin(), label.end()), Bytes(24 - label.size(), 0)}));
}

// Reopening a session with the label (and token) of the record being replaced.
TEST_F(SessionInit, LabelAndTokenMayLiveInTheRecordBeingReplaced) {
  std::memset(&session, 0, sizeof session);
  std::memcpy(session.ask_label, label.data(), label.size());
  std::memcpy(session.token, kToken.data(), 32);
  // Now the label and the token both point into the output record. Clearing or filling the record
  // before they are verified and copied would destroy the inputs. The text equals the label signed
  // in SetUp(), so the policy still fits.
  opts.ask_label = session.ask_label;
  ASSERT_EQ(hexra_tolk_sign_session_init(&session, session.token, &opts, &resp), SUCCESS);
  EXPECT_EQ(std::string(session.ask_label), label);
  EXPECT_EQ(as_bytes(session.token, 32), kToken);
  EXPECT_EQ(session.next_sequence, 100u);
}

// Each case breaks the match between the policy MAC and what the host recomputes. The record must
// keep its old contents, since it may hold a session that is still in use.
TEST_F(SessionInit, PolicyAuthThatDoesNotVerifyLeavesTheSessionUntouched) {
  const Bytes before = session_bytes();
  struct Case {
    const char *name;
    std::function<void(SessionInit &)> edit;
  };
  // The first case signs again under another token; the others edit a value after signing.
  // "signes" has the length of "signer", so only the content of the label differs.
  const Case cases[] = {
      {"another token", [](SessionInit &t) { t.sign_policy(Bytes(32, 0x01)); }},
      {"first byte differs", [](SessionInit &t) { t.resp.effective_policy_auth[0] ^= 1; }},
      {"last byte differs", [](SessionInit &t) { t.resp.effective_policy_auth[31] ^= 1; }},
      {"another label requested", [](SessionInit &t) { t.opts.ask_label = "signes"; }},
      {"granted window differs", [](SessionInit &t) { t.resp.effective_uv_window_ms += 1; }},
      {"granted policy differs",
       [](SessionInit &t) { t.resp.effective_up_policy = UP_POLICY_NONE; }},
      {"sequence differs", [](SessionInit &t) { t.resp.initial_sequence = 101; }},
      {"session id differs", [](SessionInit &t) { t.resp.session_id[15] ^= 1; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.edit(*this);
    // A policy that fails to verify is E_ERROR; arguments or grants that break a rule are
    // E_INVALID, as the next test shows.
    EXPECT_EQ(hexra_tolk_sign_session_init(&session, kToken.data(), &opts, &resp), E_ERROR);
    EXPECT_EQ(session_bytes(), before);
  }
}

TEST_F(SessionInit, BadArgumentsAreRefused) {
  const Bytes before = session_bytes();
  const std::string long_label(24, 'x');
  EXPECT_EQ(hexra_tolk_sign_session_init(nullptr, kToken.data(), &opts, &resp), E_INVALID);
  EXPECT_EQ(hexra_tolk_sign_session_init(&session, nullptr, &opts, &resp), E_INVALID);
  EXPECT_EQ(hexra_tolk_sign_session_init(&session, kToken.data(), nullptr, &resp), E_INVALID);
  EXPECT_EQ(hexra_tolk_sign_session_init(&session, kToken.data(), &opts, nullptr), E_INVALID);
  struct Case {
    const char *name;
    std::function<void(SessionInit &)> edit;
  };
  // The last four are values granted by the device, not chosen by the caller. A sequence or UV
  // window of 0 and a policy outside 1 to 3 are refused here, although the authentication command
  // accepts a policy of 255.
  const Case cases[] = {
      {"null label", [](SessionInit &t) { t.opts.ask_label = nullptr; }},
      {"empty label", [](SessionInit &t) { t.opts.ask_label = ""; }},
      {"24-byte label", [&](SessionInit &t) { t.opts.ask_label = long_label.c_str(); }},
      {"initial sequence 0", [](SessionInit &t) { t.resp.initial_sequence = 0; }},
      {"UV window 0", [](SessionInit &t) { t.resp.effective_uv_window_ms = 0; }},
      {"policy 0", [](SessionInit &t) { t.resp.effective_up_policy = 0; }},
      {"policy 4", [](SessionInit &t) { t.resp.effective_up_policy = 4; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.edit(*this);
    // Signing is skipped for the label cases: a null label cannot be made into a string, and the
    // other two are refused for their length whatever the MAC says.
    if (opts.ask_label != nullptr && std::strlen(opts.ask_label) > 0 &&
        std::strlen(opts.ask_label) <= 23) {
      sign_policy(kToken);  // a correctly signed policy: only the rule refuses it
    }
    EXPECT_EQ(hexra_tolk_sign_session_init(&session, kToken.data(), &opts, &resp), E_INVALID);
    EXPECT_EQ(session_bytes(), before);
  }
}

using SessionOpen = hexra::tolk_test::ScriptedDeviceTest;

// The whole opening: the device's reply verifies under k_mac and its
// Effective_Policy_Auth under the token it issued.
TEST_F(SessionOpen, DeviceGrantBecomesALiveSession) {
  const std::string label = "wallet";
  Grant g;
  g.up_policy = UP_POLICY_NONE;
  g.up_window = 0;
  // Must follow the edits to policy and window, which it covers, and precede pairs(), whose
  // response MAC covers this value in turn.
  g.epa = policy_auth(kToken, g.session_id, g.seq, label, g.uv_window, g.up_policy, g.up_window);
  dev().reply(map_of(g.pairs()));

  Bytes host_pub = pattern(65, 0x80), iv = pattern(16, 0xA0), pin_enc = pattern(32, 0xB0);
  const SessionOptionsT opts{label.c_str(), 0, UP_POLICY_NONE, 0};
  SessionResponseT resp;
  tolk_status_t st = 0;
  ASSERT_EQ(hexra_tolk_uv_authenticate_session_enc(host_pub.data(), iv.data(), pin_enc.data(),
                                                   kMacKey.data(), &opts, &resp, &st),
            SUCCESS);
  SignSessionT session;
  // Takes the same options as the request, because the label in them is part of the policy MAC.
  // The token is passed in plain; decrypting token_enc is not part of this test.
  ASSERT_EQ(hexra_tolk_sign_session_init(&session, kToken.data(), &opts, &resp), SUCCESS);
  EXPECT_EQ(std::string(session.ask_label), label);
  EXPECT_EQ(session.next_sequence, 100u);
  EXPECT_EQ(session.up_policy, UP_POLICY_NONE);
  EXPECT_EQ(session.up_window_ms, 0u);
}

}  // namespace
