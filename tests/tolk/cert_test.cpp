// Certificate slots against the scripted device: chunked writes with their
// sub-commands and token MACs, chunked reads into exactly-sized buffers,
// the chain status with its strict length array, and the chain lock.
// The outcomes every command shares (refusal, failed exchange, undecodable
// reply) are checked once for all of them in common_outcomes_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cbor_build.h"
#include "hexra/tolk.h"
#include "hmac_oracle.h"
#include "scripted_fixture.h"

namespace {

using hexra::tolk_test::ScriptedDevice;
namespace cb = hexra::tolk_test::cb;
using Bytes = std::vector<std::uint8_t>;
using cb::map_of;
using cb::Pairs;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// A fixed 32-byte token, A0 up to BF, with no byte repeated.
Bytes token() {
  Bytes t(32);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0xA0 + i);
  return t;
}

// The smallest good reply: key 0 carries the status, and 0 is TOLK_OK.
const Bytes kOk = cb::map({{0, cb::u(0)}});

using CertTest = hexra::tolk_test::ScriptedDeviceTest;

// ---- writing -------------------------------------------------------------------

struct InjectCase {
  // One write and what it should send. chunks holds the expected content size of each request, so
  // its length is also the number of exchanges.
  const char *name;
  std::uint8_t slot;
  std::uint32_t len;
  bool with_token;
  // The sub-command follows from the slot: slot 2 uses 4, slots 4 to 7 use 18, and the remaining
  // slots in the table, 0, 1, 3 and 8, use 3.
  std::uint8_t sub;
  std::vector<std::size_t> chunks;
  // Whether the last chunk carries the token MAC under key 4. In the table this needs both a token
  // and a sub-command other than 3; a token given for a factory write leaves no trace in the
  // request.
  bool mac_on_last;
  // Whether the slot number goes along under key 5. Sub-command 18 serves four slots and needs it.
  bool slot_key;
};

TEST_F(CertTest, InjectSendsChunksWithTheRightKeys) {
  // Chunks hold up to 384 bytes. 385 becomes 384 + 1, and 2046 becomes five full chunks, 1920
  // bytes, plus 126. 768 is exactly two chunks and must not be followed by an empty third one.
  // Slots 0 and 8 are not refused by the host but sent as a factory write.
  const InjectCase cases[] = {
      {"factory 384", 1, 384, false, 3, {384}, false, false},
      {"factory 385", 1, 385, false, 3, {384, 1}, false, false},
      {"factory with token carries no MAC", 1, 500, true, 3, {384, 116}, false, false},
      {"ask slot goes as factory write", 3, 10, true, 3, {10}, false, false},
      {"unknown slot 0", 0, 10, true, 3, {10}, false, false},
      {"unknown slot 8", 8, 10, true, 3, {10}, false, false},
      {"org with token", 2, 800, true, 4, {384, 384, 32}, true, false},
      {"org largest", 2, 2046, true, 4, {384, 384, 384, 384, 384, 126}, true, false},
      {"org without token", 2, 100, false, 4, {100}, false, false},
      {"intermediate 1000 with token", 5, 1000, true, 18, {384, 384, 232}, true, true},
      {"root 1 byte without token", 4, 1, false, 18, {1}, false, true},
      {"issuing 1 exact multiple", 7, 768, true, 18, {384, 384}, true, true},
      {"issuing 0 with token", 6, 20, true, 18, {20}, true, true},
  };
  const Bytes tok = token();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    // One good reply per expected chunk; the request count is compared further down.
    for (std::size_t i = 0; i < c.chunks.size(); ++i) dev().reply(kOk);
    const Bytes der = pattern(c.len, c.slot);
    // Allocated at the exact size so that reading past the last chunk leaves the allocation, where
    // a memory checker can catch it.
    auto der_buf = std::make_unique<std::uint8_t[]>(c.len);  // exactly sized
    std::memcpy(der_buf.get(), der.data(), c.len);
    // 0xAA is a marker value, which makes it visible whether the call has written the status.
    tolk_status_t st = 0xAA;
    ASSERT_EQ(hexra_tolk_cert_inject(c.slot, der_buf.get(), c.len,
                                     c.with_token ? tok.data() : nullptr, &st),
              SUCCESS);
    EXPECT_EQ(st, TOLK_OK);
    ASSERT_EQ(dev().requests().size(), c.chunks.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      SCOPED_TRACE(i);
      const auto &req = dev().requests()[i];
      // Each request carries its offset, the total length and its piece. For 800 bytes the offsets
      // are 0, 384 and 768, while key 2 stays at 800 throughout.
      Pairs expect = {
          {1, cb::u(offset)},
          {2, cb::u(c.len)},
          {3, cb::bytes(Bytes(der.begin() + static_cast<std::ptrdiff_t>(offset),
                              der.begin() + static_cast<std::ptrdiff_t>(offset + c.chunks[i])))}};
      // The MAC is computed from the token and the sub-command, not from the certificate bytes. It
      // belongs to the final chunk; putting it on an earlier one fails the payload comparison.
      if (c.mac_on_last && i + 1 == c.chunks.size()) {
        expect.push_back({4, cb::bytes(hexra::tolk_test::token_mac(tok, c.sub))});
      }
      // Added after key 4 because the payload is compared byte for byte and the keys must come in
      // ascending order.
      if (c.slot_key) expect.push_back({5, cb::u(c.slot)});
      EXPECT_EQ(req.sub, c.sub);
      EXPECT_EQ(req.payload, map_of(expect));
      EXPECT_TRUE(req.crc_ok);
      EXPECT_EQ(req.expected, 456);
      offset += c.chunks[i];
    }
  }
}

TEST_F(CertTest, InjectStopsAtTheFirstRefusalOrFailure) {
  struct Case {
    const char *name;
    // Scripts the answer to the second chunk; the first one is accepted in each case, so the
    // failure comes in the middle of a transfer.
    void (*second)(ScriptedDevice &);
    vorn_status_t rc;
    tolk_status_t st;
  };
  // Two results have to be read together. A refusal is a successful exchange, so rc is SUCCESS and
  // the reason is in the status. When the exchange fails or the reply has no status, rc tells the
  // error and the status becomes TOLK_INTERNAL.
  const Case cases[] = {
      {"refused",
       [](ScriptedDevice &d) {
         d.reply(cb::map({{0, cb::u(TOLK_CERT_LOCKED)}}));
       },
       SUCCESS, TOLK_CERT_LOCKED},
      {"transport", [](ScriptedDevice &d) { d.fail(E_IO_READ); }, E_IO_READ, TOLK_INTERNAL},
      {"no status",
       [](ScriptedDevice &d) {
         d.reply(cb::map({{1, cb::u(0)}}));
       },
       E_ERROR, TOLK_INTERNAL},
  };
  const Bytes tok = token();
  const Bytes der = pattern(1000, 5);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    dev().reply(kOk);
    c.second(dev());
    // 1000 bytes would need three chunks. This reply is there for the third, so a transfer that
    // wrongly went on would be answered and counted; instead it must remain pending.
    dev().reply(kOk);
    tolk_status_t st = 0xAA;
    EXPECT_EQ(hexra_tolk_cert_inject(CERT_INTER_CA, der.data(), 1000, tok.data(), &st), c.rc);
    EXPECT_EQ(st, c.st);
    EXPECT_EQ(dev().requests().size(), 2u);  // the third chunk is never sent
    EXPECT_EQ(dev().pending(), 1u);
  }
}

TEST_F(CertTest, InjectRefusesBadArgumentsWithoutSending) {
  const Bytes der = pattern(10, 1);
  tolk_status_t st = 0xAA;
  // Zero length, a null certificate and a null status pointer are refused up front. The status
  // keeps its marker, unlike after a failed exchange, where TOLK_INTERNAL is written.
  EXPECT_EQ(hexra_tolk_cert_inject(CERT_ORG, der.data(), 0, nullptr, &st), E_INVALID);
  EXPECT_EQ(hexra_tolk_cert_inject(CERT_ORG, nullptr, 10, nullptr, &st), E_INVALID);
  EXPECT_EQ(hexra_tolk_cert_inject(CERT_ORG, der.data(), 10, nullptr, nullptr), E_INVALID);
  EXPECT_EQ(st, 0xAA);
  EXPECT_TRUE(dev().requests().empty());
}

// ---- reading -------------------------------------------------------------------

Bytes read_reply(std::uint64_t total, const Bytes &chunk) {
  // The total is a separate argument, not derived from the chunk, so that tests can make the two
  // disagree.
  return cb::map({{0, cb::u(0)}, {1, cb::u(total)}, {2, cb::bytes(chunk)}});
}

// Queues replies serving `cert` in chunks of `step`.
void serve(ScriptedDevice &d, const Bytes &cert, std::size_t step) {
  // The last piece may be shorter: 1000 bytes in steps of 384 give 384, 384 and 232. Each reply
  // repeats the full total. An empty certificate queues no reply at all.
  for (std::size_t off = 0; off < cert.size(); off += step) {
    const std::size_t n = std::min(step, cert.size() - off);
    d.reply(read_reply(cert.size(), Bytes(cert.begin() + static_cast<std::ptrdiff_t>(off),
                                          cert.begin() + static_cast<std::ptrdiff_t>(off + n))));
  }
}

TEST_F(CertTest, ReadCollectsChunksAtIncreasingOffsets) {
  struct Case {
    const char *name;
    std::uint8_t slot;
    const char *label;
    std::size_t size, step;
    std::uint32_t cap;
    // The offset expected in each request. It must advance by the number of bytes received, not by
    // a fixed chunk size.
    std::vector<std::uint64_t> offsets;
  };
  // With one-byte replies the offsets are 0, 1, 2, which a reader that assumes 384 would miss. In
  // the second case the buffer is larger than the certificate, and reading has to stop at the
  // total, not at the capacity.
  const Case cases[] = {
      {"1000 bytes in 384s", CERT_INTER_CA, nullptr, 1000, 384, 1000, {0, 384, 768}},
      {"cap larger than total", CERT_ORG, nullptr, 1000, 384, 2046, {0, 384, 768}},
      {"one-byte chunks", CERT_FACTORY, nullptr, 3, 1, 3, {0, 1, 2}},
      {"ask certificate by label", CERT_ASK, "signing-key", 400, 384, 400, {0, 384}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    const Bytes cert = pattern(c.size, 9);
    serve(dev(), cert, c.step);
    // Exactly cap bytes, so storing more than the caller allowed would leave the allocation.
    auto out = std::make_unique<std::uint8_t[]>(c.cap);
    std::uint32_t out_len = 77;
    tolk_status_t st = 0xAA;
    ASSERT_EQ(hexra_tolk_cert_read(c.slot, c.label, out.get(), c.cap, &out_len, &st), SUCCESS);
    EXPECT_EQ(st, TOLK_OK);
    EXPECT_EQ(out_len, c.size);
    EXPECT_EQ(Bytes(out.get(), out.get() + c.size), cert);
    ASSERT_EQ(dev().requests().size(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      const auto &req = dev().requests()[i];
      EXPECT_EQ(req.sub, TOLK_SUB_CERT_READ);
      // The label under key 2 is sent only when there is one; without it the request goes from key
      // 1 straight to key 3, with no empty placeholder.
      const Bytes expect =
          c.label ? cb::map({{1, cb::u(c.slot)}, {2, cb::text(c.label)}, {3, cb::u(c.offsets[i])}})
                  : cb::map({{1, cb::u(c.slot)}, {3, cb::u(c.offsets[i])}});
      EXPECT_EQ(req.payload, expect) << "request " << i;
    }
  }
}

TEST_F(CertTest, ReadRepliesThatFailTheRead) {
  struct Case {
    const char *name;
    std::vector<Bytes> replies;
    std::uint32_t cap;
    vorn_status_t rc;
    std::size_t exchanges;
  };
  const Bytes c384 = pattern(384, 1);
  // E_INVALID means the certificate does not fit the caller's buffer, E_ERROR that the reply makes
  // no sense. The total 0x100000005 would shrink to 5 in 32 bits and match its 5-byte chunk, so it
  // must be checked at full width. Two chunks of 384 make 768 against a total of 500. An empty
  // chunk before the total would leave the offset unchanged and the same request would repeat
  // without end.
  const Case cases[] = {
      {"total above cap", {read_reply(1000, c384)}, 999, E_INVALID, 1},
      {"total beyond 32 bits", {read_reply(0x100000005ull, Bytes(5, 1))}, 1000, E_INVALID, 1},
      {"chunks run past cap though total fits",
       {read_reply(500, c384), read_reply(500, c384)},
       500,
       E_INVALID,
       2},
      {"first chunk larger than cap", {read_reply(10, Bytes(11, 1))}, 10, E_INVALID, 1},
      {"empty chunk before the total", {read_reply(10, {})}, 10, E_ERROR, 1},
      {"empty chunk after progress", {read_reply(500, c384), read_reply(500, {})}, 500, E_ERROR, 2},
      {"no total", {cb::map({{0, cb::u(0)}, {2, cb::bytes(c384)}})}, 1000, E_ERROR, 1},
      {"total as text",
       {cb::map({{0, cb::u(0)}, {1, cb::text("9")}, {2, cb::bytes(9, 1)}})},
       1000,
       E_ERROR,
       1},
      {"no chunk", {cb::map({{0, cb::u(0)}, {1, cb::u(10)}})}, 1000, E_ERROR, 1},
      {"chunk of 385", {read_reply(1000, Bytes(385, 1))}, 1000, E_ERROR, 1},
      {"chunk as text",
       {cb::map({{0, cb::u(0)}, {1, cb::u(3)}, {2, cb::text("abc")}})},
       1000,
       E_ERROR,
       1},
      {"chunk claiming 1000 bytes",
       {cb::cat({Bytes{0xA3}, cb::u(0), cb::u(0), cb::u(1), cb::u(1000), cb::u(2),
                 Bytes{0x59, 0x03, 0xE8}, Bytes(40, 0x42)})},
       1000,
       E_ERROR,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    for (const auto &r : c.replies) dev().reply(r);
    auto out = std::make_unique<std::uint8_t[]>(c.cap);
    std::uint32_t out_len = 77;
    tolk_status_t st = 0xAA;
    EXPECT_EQ(hexra_tolk_cert_read(CERT_INTER_CA, nullptr, out.get(), c.cap, &out_len, &st), c.rc);
    // The length is zero even when a first chunk was already accepted, so a caller cannot mistake
    // a partial read for a certificate.
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(dev().requests().size(), c.exchanges);
  }
}

TEST_F(CertTest, ReadEmptyCertificateAndLaterRefusal) {
  auto out = std::make_unique<std::uint8_t[]>(16);
  std::uint32_t out_len = 77;
  tolk_status_t st = 0xAA;

  // An empty chunk is fine here, as zero bytes already reach the total of zero. The same empty
  // chunk with a total of 10 is an error in the table above.
  dev().reply(read_reply(0, {}));
  EXPECT_EQ(hexra_tolk_cert_read(CERT_ROOT_CA, nullptr, out.get(), 16, &out_len, &st), SUCCESS);
  EXPECT_EQ(out_len, 0u);

  // A refusal after chunks were read gives SUCCESS with nothing read.
  dev().reset();
  const Bytes c8 = pattern(8, 3);
  dev().reply(read_reply(16, c8));
  // The refusal also brings a valid total and 8 more bytes, which would complete the 16. The
  // status must be looked at first and the data ignored.
  dev().reply(cb::map({{0, cb::u(TOLK_UV_REQUIRED)}, {1, cb::u(16)}, {2, cb::bytes(c8)}}));
  // Set again because the previous read left 0, which would make the check below pass without the
  // call doing anything.
  out_len = 77;
  EXPECT_EQ(hexra_tolk_cert_read(CERT_ROOT_CA, nullptr, out.get(), 16, &out_len, &st), SUCCESS);
  EXPECT_EQ(st, TOLK_UV_REQUIRED);
  EXPECT_EQ(out_len, 0u);
}

TEST_F(CertTest, ReadRefusesBadArgumentsWithoutSending) {
  auto out = std::make_unique<std::uint8_t[]>(16);
  std::uint32_t out_len = 77;
  tolk_status_t st = 0xAA;
  // This slot needs a label, as the request has to say which key is meant. The refusal already
  // sets the output length to 0, while the status keeps its marker.
  EXPECT_EQ(hexra_tolk_cert_read(CERT_ASK, nullptr, out.get(), 16, &out_len, &st), E_INVALID);
  EXPECT_EQ(out_len, 0u);
  // A label that cannot fit the request is refused before anything is sent.
  const std::string long_label(200, 'k');
  EXPECT_EQ(hexra_tolk_cert_read(CERT_ASK, long_label.c_str(), out.get(), 16, &out_len, &st),
            E_ERROR);
  // A missing buffer, length pointer or status pointer is refused in turn; the other arguments are
  // good, so each call tests one null.
  EXPECT_EQ(hexra_tolk_cert_read(CERT_ORG, nullptr, nullptr, 16, &out_len, &st), E_INVALID);
  EXPECT_EQ(hexra_tolk_cert_read(CERT_ORG, nullptr, out.get(), 16, nullptr, &st), E_INVALID);
  EXPECT_EQ(hexra_tolk_cert_read(CERT_ORG, nullptr, out.get(), 16, &out_len, nullptr), E_INVALID);
  EXPECT_EQ(st, 0xAA);
  EXPECT_TRUE(dev().requests().empty());
}

// ---- chain status ----------------------------------------------------------------

Bytes status_reply(const Bytes &lengths) {
  // The lengths come in already encoded, so a test can put anything under key 3, such as a wrong
  // type or an unusual integer head, while the other keys stay valid.
  return cb::map({{0, cb::u(0)},
                  {1, cb::u(0x0F)},
                  {2, cb::u(CHAIN_LOCKED)},
                  {3, lengths},
                  {4, cb::bytes(pattern(32, 0x40))},
                  {5, cb::u(1)}});
}

// Compares the raw bytes of the struct, padding included. It holds only if the whole object was
// cleared, so a single field left over from a rejected reply is noticed.
bool all_zero(const ChainStatusT &s) {
  const auto *b = reinterpret_cast<const std::uint8_t *>(&s);
  for (std::size_t i = 0; i < sizeof s; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST_F(CertTest, ChainStatusReadsEveryField) {
  // The four lengths cover the three head forms allowed here: 0 and 23 in one byte, 24 as 18 18,
  // and 1022 as 19 03 FE, which is also the largest length accepted.
  dev().reply(status_reply(cb::array({cb::u(0), cb::u(23), cb::u(24), cb::u(1022)})));
  auto s = std::make_unique<ChainStatusT>();
  // The first length is expected to be 0, so the struct must not start out as zero or that check
  // would pass without a write.
  std::memset(s.get(), 0xCD, sizeof *s);
  tolk_status_t st = 0xAA;
  ASSERT_EQ(hexra_tolk_cert_chain_status(s.get(), &st), SUCCESS);
  expect_payloadless(TOLK_SUB_CERT_CHAIN_STATUS);
  EXPECT_EQ(s->slot_mask, 0x0F);
  EXPECT_EQ(s->lock_state, CHAIN_LOCKED);
  EXPECT_EQ(s->cert_len[0], 0);
  EXPECT_EQ(s->cert_len[1], 23);
  EXPECT_EQ(s->cert_len[2], 24);
  EXPECT_EQ(s->cert_len[3], 1022);
  EXPECT_EQ(Bytes(s->chain_hash, s->chain_hash + 32), pattern(32, 0x40));
  EXPECT_EQ(s->org_cert_present, 1);
}

TEST_F(CertTest, ChainStatusLengthArrayRules) {
  struct Case {
    const char *name;
    Bytes lengths;
    vorn_status_t rc;
  };
  const Bytes one = cb::u(1);
  // The array must have exactly four unsigned integers, none above 1022 and none with a head wider
  // than 0x19. The width counts by itself: 19 00 05 is accepted, while 1A 00 00 00 05 is refused
  // although both mean 5. A map with four pairs also has a count of 4, so the kind has to be
  // checked too.
  const Case cases[] = {
      {"1022 in two bytes", cb::array({one, one, one, Bytes{0x19, 0x03, 0xFE}}), SUCCESS},
      {"small value in one byte", cb::array({Bytes{0x18, 0x05}, one, one, one}), SUCCESS},
      {"small value in two bytes", cb::array({Bytes{0x19, 0x00, 0x05}, one, one, one}), SUCCESS},
      {"three elements", cb::array({one, one, one}), E_ERROR},
      {"five elements", cb::array({one, one, one, one, one}), E_ERROR},
      {"empty array", cb::array({}), E_ERROR},
      {"1023", cb::array({one, one, cb::u(1023), one}), E_ERROR},
      {"65535", cb::array({one, one, one, Bytes{0x19, 0xFF, 0xFF}}), E_ERROR},
      {"head 0x1A", cb::array({one, Bytes{0x1A, 0, 0, 0, 5}, one, one}), E_ERROR},
      {"head 0x1B", cb::array({one, one, Bytes{0x1B, 0, 0, 0, 0, 0, 0, 0, 5}, one}), E_ERROR},
      {"byte string element", cb::array({one, cb::bytes(1, 5), one, one}), E_ERROR},
      {"text element", cb::array({one, one, cb::text("5"), one}), E_ERROR},
      {"nested array element", cb::array({one, one, one, cb::array({one})}), E_ERROR},
      {"negative element", cb::array({cb::neg(0), one, one, one}), E_ERROR},
      {"map instead of array", cb::map({{1, one}, {2, one}, {3, one}, {4, one}}), E_ERROR},
      {"integer instead of array", cb::u(4), E_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    dev().reply(status_reply(c.lengths));
    auto s = std::make_unique<ChainStatusT>();
    tolk_status_t st = 0xAA;
    EXPECT_EQ(hexra_tolk_cert_chain_status(s.get(), &st), c.rc);
    // The status is TOLK_OK even where the call returns E_ERROR: the device agreed, but its reply
    // could not be used. A caller that looks at the status alone would go on with an empty result.
    EXPECT_EQ(st, TOLK_OK);
    if (c.rc == SUCCESS) {
      // Enough to tell a filled struct from a cleared one; the first case gives 1022 + 1 = 1023.
      EXPECT_NE(s->cert_len[3] + s->cert_len[0], 0);
    } else {
      EXPECT_TRUE(all_zero(*s));
    }
  }
}

TEST_F(CertTest, ChainStatusRequiresEveryKey) {
  // Valid parts shared by the cases, so that one missing or damaged key is the sole reason for
  // each failure.
  const Bytes lens = cb::array({cb::u(1), cb::u(2), cb::u(3), cb::u(4)});
  const Bytes hash = cb::bytes(32, 7);
  struct Case {
    const char *name;
    Bytes reply;
  };
  // The five keys after the status are left out one at a time. Two more cases keep the key but
  // damage its value, with a hash one byte short and a mask sent as text.
  const Case cases[] = {
      {"no slot mask",
       cb::map({{0, cb::u(0)}, {2, cb::u(0)}, {3, lens}, {4, hash}, {5, cb::u(0)}})},
      {"no lock state",
       cb::map({{0, cb::u(0)}, {1, cb::u(0)}, {3, lens}, {4, hash}, {5, cb::u(0)}})},
      {"no lengths",
       cb::map({{0, cb::u(0)}, {1, cb::u(0)}, {2, cb::u(0)}, {4, hash}, {5, cb::u(0)}})},
      {"no hash", cb::map({{0, cb::u(0)}, {1, cb::u(0)}, {2, cb::u(0)}, {3, lens}, {5, cb::u(0)}})},
      {"hash 31 bytes", cb::map({{0, cb::u(0)},
                                 {1, cb::u(0)},
                                 {2, cb::u(0)},
                                 {3, lens},
                                 {4, cb::bytes(31, 7)},
                                 {5, cb::u(0)}})},
      {"no org flag", cb::map({{0, cb::u(0)}, {1, cb::u(0)}, {2, cb::u(0)}, {3, lens}, {4, hash}})},
      {"slot mask as text", cb::map({{0, cb::u(0)},
                                     {1, cb::text("f")},
                                     {2, cb::u(0)},
                                     {3, lens},
                                     {4, hash},
                                     {5, cb::u(0)}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    dev().reply(c.reply);
    auto s = std::make_unique<ChainStatusT>();
    // make_unique starts the struct at zero, so without this fill the check below would hold even
    // if the call left the struct alone. The fill proves that a rejected reply clears it.
    std::memset(s.get(), 0xCD, sizeof *s);
    tolk_status_t st = 0xAA;
    EXPECT_EQ(hexra_tolk_cert_chain_status(s.get(), &st), E_ERROR);
    EXPECT_TRUE(all_zero(*s));
  }
}

TEST_F(CertTest, ChainStatusRefusesNullPointersWithoutSending) {
  auto s = std::make_unique<ChainStatusT>();
  tolk_status_t st = 0xAA;
  // Both pointers are required. The status keeps its marker after the first refusal, so the check
  // comes before anything is written or sent.
  EXPECT_EQ(hexra_tolk_cert_chain_status(nullptr, &st), E_INVALID);
  EXPECT_EQ(hexra_tolk_cert_chain_status(s.get(), nullptr), E_INVALID);
  EXPECT_EQ(st, 0xAA);
  EXPECT_TRUE(dev().requests().empty());
}

// ---- chain lock ---------------------------------------------------------------------

TEST_F(CertTest, ChainLockRequestWithAndWithoutToken) {
  const Bytes tok = token();
  // The mask in the reply is 0x10F, wider than the one-byte output. The call keeps the low eight
  // bits, and 0x0F is expected below.
  const Bytes lock_ok = cb::map({{0, cb::u(0)}, {1, cb::u(0x10F)}, {2, cb::bytes(pattern(32, 9))}});

  dev().reply(lock_ok);
  auto mask = std::make_unique<std::uint8_t>(0);
  auto hash = std::make_unique<std::uint8_t[]>(32);
  tolk_status_t st = 0xAA;
  ASSERT_EQ(hexra_tolk_cert_chain_lock(nullptr, mask.get(), hash.get(), &st), SUCCESS);
  EXPECT_EQ(dev().requests().at(0).sub, TOLK_SUB_CERT_CHAIN_LOCK);
  // Without a token the request is still a CBOR map, just an empty one, A0.
  EXPECT_EQ(dev().requests().at(0).payload, Bytes{0xA0});
  EXPECT_EQ(*mask, 0x0F);
  EXPECT_EQ(Bytes(hash.get(), hash.get() + 32), pattern(32, 9));

  dev().reply(lock_ok);
  // Mask and hash are optional: a caller interested only in the status may pass null for both,
  // even though the reply contains them.
  ASSERT_EQ(hexra_tolk_cert_chain_lock(tok.data(), nullptr, nullptr, &st), SUCCESS);
  // The MAC travels under key 1 here, not under key 4 as in the certificate writes, and it is
  // computed for 19 instead of a write sub-command.
  EXPECT_EQ(dev().requests().at(1).payload,
            cb::map({{1, cb::bytes(hexra::tolk_test::token_mac(tok, 19))}}));
}

TEST_F(CertTest, ChainLockRepliesThatGiveNothing) {
  struct Case {
    const char *name;
    Bytes reply;
  };
  // Two of the cases have a good mask and a bad or missing hash. They show that the whole reply
  // must be checked before the first output is written.
  const Case cases[] = {
      {"no mask", cb::map({{0, cb::u(0)}, {2, cb::bytes(32, 1)}})},
      {"hash 33 bytes", cb::map({{0, cb::u(0)}, {1, cb::u(1)}, {2, cb::bytes(33, 1)}})},
      {"no hash", cb::map({{0, cb::u(0)}, {1, cb::u(1)}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    dev().reply(c.reply);
    std::uint8_t mask = 0xCD;
    Bytes hash(32, 0xCD);
    tolk_status_t st = 0xAA;
    EXPECT_EQ(hexra_tolk_cert_chain_lock(nullptr, &mask, hash.data(), &st), E_ERROR);
    EXPECT_EQ(st, TOLK_OK);
    // On a bad reply both outputs keep what the caller had in them. The chain status call behaves
    // differently and clears its struct, so code using the lock result must test the return value.
    EXPECT_EQ(mask, 0xCD);
    EXPECT_EQ(hash, Bytes(32, 0xCD));
  }
  dev().reset();
  // The status pointer is the one output that may not be null; the same nulls for mask and hash
  // were accepted in the test before.
  EXPECT_EQ(hexra_tolk_cert_chain_lock(nullptr, nullptr, nullptr, nullptr), E_INVALID);
  EXPECT_TRUE(dev().requests().empty());
}

}  // namespace
