// PIN set-up and change, user verification and key agreement against the
// scripted device: exact request maps (the token MAC from an independent
// HMAC), the retries count read whatever the status, and reply checks.
// The outcomes every command shares (refusal, failed exchange, undecodable
// reply) are checked once for all of them in common_outcomes_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "cbor_build.h"
#include "hexra/tolk.h"
#include "hmac_oracle.h"
#include "scripted_fixture.h"

namespace {

namespace cb = hexra::tolk_test::cb;
using Bytes = std::vector<std::uint8_t>;

// Checks the requests sent for PIN set-up, PIN change and user verification, and how verification
// replies are copied to the caller. Fixed byte patterns stand in for hashes, keys and tokens; each
// exchange test scripts a reply, makes the call, and compares the recorded request and the output
// buffers with what is expected. Buffers and counters start with markers (0xCD, 0xAA, 77), so a
// value left alone can be told from one written. Key agreement is covered here by its null
// argument checks.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The cast wraps modulo 256: seed 0x10 gives 0x10, 0x1D, 0x2A and so on. As 13 is odd, no byte
  // value repeats within the first 256, so a shifted or truncated copy is noticed.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

const Bytes kPinHash = pattern(32, 0x10);
const Bytes kNewPinHash = pattern(32, 0x20);
const Bytes kToken = pattern(32, 0x30);
// pattern(65, 0x40) would start with 0x40, so the first byte is replaced by 0x04. Doing this in a
// lambda that is called at once lets the constant stay const.
const Bytes kHostPub = [] {
  Bytes p = pattern(65, 0x40);
  p[0] = 0x04;
  return p;
}();
const Bytes kIv = pattern(16, 0x50);
const Bytes kPinEnc = pattern(32, 0x60);

// Caller buffers of exactly the size the operation writes, so that a write
// past them is seen by the address sanitizer.
struct Out {
  std::unique_ptr<std::uint8_t[]> p;
  std::size_t n;
  // make_unique zeroes the array first; the fill then replaces the zeros with 0xCD, so that a zero
  // written by the library also counts as a change.
  explicit Out(std::size_t size) : p(std::make_unique<std::uint8_t[]>(size)), n(size) {
    std::fill(p.get(), p.get() + n, 0xCD);
  }
  Bytes bytes() const { return Bytes(p.get(), p.get() + n); }
  // Holds only while expected outputs are not themselves all 0xCD, so keep that value out of the
  // scripted tokens and IVs.
  bool untouched() const { return bytes() == Bytes(n, 0xCD); }
};

// Finds the needle as one contiguous run, so a fragment of it does not count. An empty needle
// would be found in any nonempty input.
bool contains(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

using PinTest = hexra::tolk_test::ScriptedDeviceTest;

// ---- set-up and change --------------------------------------------------------------

struct StatusOnlyOp {
  const char *name;
  // Binds all arguments except the status pointer, so that operations with different signatures
  // can run through one loop.
  std::function<vorn_status_t(tolk_status_t *)> call;
  std::uint8_t sub;
  // The whole expected payload, compared byte for byte, so the order and encoding of the map keys
  // matter as well as the values.
  Bytes request;
};

// The plain and encrypted forms share a sub-command, 6 for set-up and 7 for update, and differ in
// the map keys. Set-up uses key 1 for the plain hash or keys 2 to 4 for the encrypted form. Update
// has the MAC in key 1, so its hash moves to key 2 and its encrypted fields to keys 3 to 5.
std::vector<StatusOnlyOp> status_only_ops() {
  // The MAC covers the sub-command byte, so it must be computed with the same 7 that the update
  // requests carry; a MAC over 6 would not match.
  const Bytes mac7 = hexra::tolk_test::token_mac(kToken, 7);
  return {
      {"auth_setup", [](tolk_status_t *st) { return hexra_tolk_auth_setup(kPinHash.data(), st); },
       6, cb::map({{1, cb::bytes(kPinHash)}})},
      {"auth_setup_enc",
       [](tolk_status_t *st) {
         return hexra_tolk_auth_setup_enc(kHostPub.data(), kIv.data(), kPinEnc.data(), st);
       },
       6, cb::map({{2, cb::bytes(kHostPub)}, {3, cb::bytes(kIv)}, {4, cb::bytes(kPinEnc)}})},
      {"auth_update",
       [](tolk_status_t *st) {
         // The library is given the raw token but must send just the MAC made from it, which the
         // request map checks in key 1.
         return hexra_tolk_auth_update(kToken.data(), kNewPinHash.data(), st);
       },
       7, cb::map({{1, cb::bytes(mac7)}, {2, cb::bytes(kNewPinHash)}})},
      {"auth_update_enc",
       [](tolk_status_t *st) {
         return hexra_tolk_auth_update_enc(kToken.data(), kHostPub.data(), kIv.data(),
                                           kPinEnc.data(), st);
       },
       7,
       cb::map({{1, cb::bytes(mac7)},
                {3, cb::bytes(kHostPub)},
                {4, cb::bytes(kIv)},
                {5, cb::bytes(kPinEnc)}})},
  };
}

TEST_F(PinTest, SetupAndUpdateSendExactRequests) {
  for (const auto &op : status_only_ops()) {
    SCOPED_TRACE(op.name);
    // Clears what the previous operation left behind; without it the check for exactly one
    // recorded request would fail from the second operation on.
    dev().reset();
    dev().reply(cb::map({{0, cb::u(0)}}));
    tolk_status_t st = 0xAA;
    ASSERT_EQ(op.call(&st), SUCCESS);
    EXPECT_EQ(st, TOLK_OK);
    ASSERT_EQ(dev().requests().size(), 1u);
    const auto &req = dev().requests()[0];
    EXPECT_EQ(req.sub, op.sub);
    EXPECT_EQ(req.payload, op.request);
    EXPECT_TRUE(req.crc_ok);
    EXPECT_EQ(req.expected, 456);
    EXPECT_FALSE(contains(req.frame, kToken));  // the token itself never goes out
  }
}

// Each call has one null argument and otherwise non-null ones, so the null is what causes the
// refusal. A null retries pointer is not in the list because it is allowed, as
// VerifyWithoutRetriesPointer shows.
TEST_F(PinTest, NullArgumentsAreRefusedWithoutSending) {
  // This points to 32 bytes and also stands in for the 65-byte host key. That works because the
  // calls are refused before their inputs are read, so do not reuse these arguments for a call
  // that is meant to succeed.
  const std::uint8_t *k = kToken.data();
  std::uint8_t b[65];
  std::uint32_t r = 0;
  tolk_status_t st = 0xAA;
  const std::function<vorn_status_t()> calls[] = {
      [&] { return hexra_tolk_auth_setup(nullptr, &st); },
      [&] { return hexra_tolk_auth_setup(k, nullptr); },
      [&] { return hexra_tolk_auth_setup_enc(nullptr, k, k, &st); },
      [&] { return hexra_tolk_auth_setup_enc(k, nullptr, k, &st); },
      [&] { return hexra_tolk_auth_setup_enc(k, k, nullptr, &st); },
      [&] { return hexra_tolk_auth_setup_enc(k, k, k, nullptr); },
      [&] { return hexra_tolk_auth_update(nullptr, k, &st); },
      [&] { return hexra_tolk_auth_update(k, nullptr, &st); },
      [&] { return hexra_tolk_auth_update(k, k, nullptr); },
      [&] { return hexra_tolk_auth_update_enc(nullptr, k, k, k, &st); },
      [&] { return hexra_tolk_auth_update_enc(k, nullptr, k, k, &st); },
      [&] { return hexra_tolk_auth_update_enc(k, k, nullptr, k, &st); },
      [&] { return hexra_tolk_auth_update_enc(k, k, k, nullptr, &st); },
      [&] { return hexra_tolk_auth_update_enc(k, k, k, k, nullptr); },
      [&] { return hexra_tolk_uv_authenticate(nullptr, b, &r, &st); },
      [&] { return hexra_tolk_uv_authenticate(k, nullptr, &r, &st); },
      [&] { return hexra_tolk_uv_authenticate(k, b, &r, nullptr); },
      [&] { return hexra_tolk_uv_authenticate_enc(nullptr, k, k, b, b, &r, &st); },
      [&] { return hexra_tolk_uv_authenticate_enc(k, nullptr, k, b, b, &r, &st); },
      [&] { return hexra_tolk_uv_authenticate_enc(k, k, nullptr, b, b, &r, &st); },
      [&] { return hexra_tolk_uv_authenticate_enc(k, k, k, nullptr, b, &r, &st); },
      [&] { return hexra_tolk_uv_authenticate_enc(k, k, k, b, nullptr, &r, &st); },
      [&] { return hexra_tolk_uv_authenticate_enc(k, k, k, b, b, &r, nullptr); },
      [&] { return hexra_tolk_get_key_agreement(nullptr, &st); },
      [&] { return hexra_tolk_get_key_agreement(b, nullptr); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    // The lambdas have no names, so the index is what identifies a failing entry in the list
    // above.
    EXPECT_EQ(calls[i](), E_INVALID) << "call " << i;
  }
  // One status variable serves all the calls, so a single write by any of them shows up here.
  EXPECT_EQ(st, 0xAA);
  EXPECT_TRUE(dev().requests().empty());
}

// ---- plain verification ---------------------------------------------------------------

TEST_F(PinTest, VerifyReturnsTokenAndRetries) {
  dev().reply(cb::map({{0, cb::u(0)}, {1, cb::bytes(kToken)}, {2, cb::u(8)}}));
  Out token(32);
  // 77 differs from every retries count scripted in these tests, so it can mean that nothing was
  // written.
  auto retries = std::make_unique<std::uint32_t>(77);
  tolk_status_t st = 0xAA;
  ASSERT_EQ(hexra_tolk_uv_authenticate(kPinHash.data(), token.p.get(), retries.get(), &st),
            SUCCESS);
  EXPECT_EQ(st, TOLK_OK);
  EXPECT_EQ(token.bytes(), kToken);
  EXPECT_EQ(*retries, 8u);
  const auto &req = dev().requests().at(0);
  EXPECT_EQ(req.sub, TOLK_SUB_UV_AUTHENTICATE);
  EXPECT_EQ(req.payload, cb::map({{1, cb::bytes(kPinHash)}}));
  EXPECT_EQ(req.expected, 456);
}

TEST_F(PinTest, VerifyReplyRules) {
  struct Case {
    const char *name;
    Bytes reply;
    vorn_status_t rc;
    tolk_status_t st;
    std::uint32_t retries;  // 77: untouched
    bool token;
  };
  // The return code tells whether the reply was usable, and the status tells what the device
  // decided: a locked device gives SUCCESS with TOLK_UV_LOCKED and needs no token. With status 0 a
  // token of exactly 32 bytes is required. Retries are read independently of that, so the 31-byte
  // token case fails with E_ERROR but still stores 5. A count of 0x100000003 is cut to 3, and one
  // sent as text is ignored.
  const Case cases[] = {
      {"locked without retries", cb::map({{0, cb::u(TOLK_UV_LOCKED)}}), SUCCESS, TOLK_UV_LOCKED, 77,
       false},
      {"retries truncated to 32 bits",
       cb::map({{0, cb::u(0)}, {1, cb::bytes(kToken)}, {2, cb::u(0x100000003ull)}}), SUCCESS, 0, 3,
       true},
      {"retries as text ignored",
       cb::map({{0, cb::u(0)}, {1, cb::bytes(kToken)}, {2, cb::text("3")}}), SUCCESS, 0, 77, true},
      {"token 31 bytes", cb::map({{0, cb::u(0)}, {1, cb::bytes(31, 1)}, {2, cb::u(5)}}), E_ERROR, 0,
       5, false},
      {"token 33 bytes", cb::map({{0, cb::u(0)}, {1, cb::bytes(33, 1)}}), E_ERROR, 0, 77, false},
      {"token as text", cb::map({{0, cb::u(0)}, {1, cb::text(std::string(32, 't'))}}), E_ERROR, 0,
       77, false},
      {"no token", cb::map({{0, cb::u(0)}, {2, cb::u(8)}}), E_ERROR, 0, 8, false},
      {"token claiming 1000 bytes",
       cb::cat(
           {Bytes{0xA3}, cb::u(0), cb::u(0), cb::u(1), Bytes{0x59, 0x03, 0xE8}, Bytes(40, 0x41)}),
       E_ERROR, 0, 77, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    dev().reply(c.reply);
    Out token(32);
    auto retries = std::make_unique<std::uint32_t>(77);
    tolk_status_t st = 0xAA;
    EXPECT_EQ(hexra_tolk_uv_authenticate(kPinHash.data(), token.p.get(), retries.get(), &st), c.rc);
    EXPECT_EQ(st, c.st);
    EXPECT_EQ(*retries, c.retries);
    if (c.token) {
      EXPECT_EQ(token.bytes(), kToken);
    } else {
      // A token of the wrong length must not be copied even in part, so a failed call leaves the
      // buffer as the caller had it.
      EXPECT_TRUE(token.untouched());
    }
  }
}

TEST_F(PinTest, VerifyWithoutRetriesPointer) {
  // The reply does carry a retries count, so the library has to skip the store when the caller
  // passes null. The nonzero status also means that the missing token is not an error.
  dev().reply(cb::map({{0, cb::u(TOLK_UV_REQUIRED)}, {2, cb::u(3)}}));
  Out token(32);
  tolk_status_t st = 0xAA;
  EXPECT_EQ(hexra_tolk_uv_authenticate(kPinHash.data(), token.p.get(), nullptr, &st), SUCCESS);
  EXPECT_EQ(st, TOLK_UV_REQUIRED);
}

// ---- encrypted verification -----------------------------------------------------------

TEST_F(PinTest, EncryptedVerifySendsKeysTwoToFourAndReturnsIvAndToken) {
  const Bytes token_iv = pattern(16, 0x70), token_enc = pattern(32, 0x80);
  dev().reply(
      cb::map({{0, cb::u(0)}, {2, cb::u(8)}, {3, cb::bytes(token_iv)}, {4, cb::bytes(token_enc)}}));
  Out iv_out(16), enc_out(32);
  auto retries = std::make_unique<std::uint32_t>(77);
  tolk_status_t st = 0xAA;
  ASSERT_EQ(hexra_tolk_uv_authenticate_enc(kHostPub.data(), kIv.data(), kPinEnc.data(),
                                           iv_out.p.get(), enc_out.p.get(), retries.get(), &st),
            SUCCESS);
  EXPECT_EQ(st, TOLK_OK);
  EXPECT_EQ(iv_out.bytes(), token_iv);
  EXPECT_EQ(enc_out.bytes(), token_enc);
  EXPECT_EQ(*retries, 8u);
  const auto &req = dev().requests().at(0);
  EXPECT_EQ(req.sub, TOLK_SUB_UV_AUTHENTICATE);
  // The sub-command is the same as for plain verification; leaving out key 1 and sending keys 2 to
  // 4 is what marks the encrypted form.
  EXPECT_EQ(req.payload,
            cb::map({{2, cb::bytes(kHostPub)}, {3, cb::bytes(kIv)}, {4, cb::bytes(kPinEnc)}}));
}

TEST_F(PinTest, EncryptedVerifyReplyRules) {
  const Bytes token_iv = pattern(16, 0x70), token_enc = pattern(32, 0x80);
  struct Case {
    const char *name;
    Bytes reply;
    vorn_status_t rc;
    std::uint32_t retries;
    bool iv, enc;
  };
  // The IV is checked and copied before the token is looked at, so a bad token leaves the IV
  // buffer already overwritten, while a bad IV leaves both buffers alone. A caller must therefore
  // ignore the outputs unless the call returns SUCCESS. A plain token in key 1 is not accepted in
  // place of the encrypted one, and retries are stored even when the IV is missing.
  const Case cases[] = {
      {"no token: IV already copied", cb::map({{0, cb::u(0)}, {3, cb::bytes(token_iv)}}), E_ERROR,
       77, true, false},
      {"token 31 bytes", cb::map({{0, cb::u(0)}, {3, cb::bytes(token_iv)}, {4, cb::bytes(31, 1)}}),
       E_ERROR, 77, true, false},
      {"IV 15 bytes", cb::map({{0, cb::u(0)}, {3, cb::bytes(15, 1)}, {4, cb::bytes(token_enc)}}),
       E_ERROR, 77, false, false},
      {"no IV", cb::map({{0, cb::u(0)}, {2, cb::u(1)}, {4, cb::bytes(token_enc)}}), E_ERROR, 1,
       false, false},
      {"plain token only", cb::map({{0, cb::u(0)}, {1, cb::bytes(kToken)}}), E_ERROR, 77, false,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    dev().reply(c.reply);
    Out iv_out(16), enc_out(32);
    std::uint32_t retries = 77;
    tolk_status_t st = 0xAA;
    EXPECT_EQ(hexra_tolk_uv_authenticate_enc(kHostPub.data(), kIv.data(), kPinEnc.data(),
                                             iv_out.p.get(), enc_out.p.get(), &retries, &st),
              c.rc);
    EXPECT_EQ(retries, c.retries);
    // Either the full scripted IV or the untouched marker is accepted, so a partial copy fails in
    // both branches.
    EXPECT_EQ(c.iv ? iv_out.bytes() == token_iv : iv_out.untouched(), true);
    EXPECT_EQ(c.enc ? enc_out.bytes() == token_enc : enc_out.untouched(), true);
  }
}

}  // namespace
