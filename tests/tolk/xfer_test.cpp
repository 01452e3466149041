// The shared exchange: request frame layout, the 456-byte reply, the status
// byte model, and staying inside the 448-byte reply window.
#include "xfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cbor_build.h"
#include "hmac_oracle.h"
#include "scripted_fixture.h"

namespace {

namespace cb = hexra::tolk_test::cb;
using Bytes = std::vector<std::uint8_t>;

// Checks xfer(), token_mac() and read_sig() from the caller's side. An exchange test first queues
// what the device is to do with dev().reply(), reply_raw() or fail(), then calls run(), and after
// that looks at the return code, the status in st_, the decoder in dec_ or the frames recorded in
// dev().requests(). The queue has to be filled before run(), since an exchange with nothing queued
// ends in E_IO_READ. The two tests at the end need no device and call their functions directly.
class XferTest : public hexra::tolk_test::ScriptedDeviceTest {
 protected:
  // An empty payload goes in as a null pointer with length 0, so the tests that pass {} also cover
  // a caller that has no buffer at all.
  vorn_status_t run(std::uint8_t sub, const Bytes &payload) {
    return hexra::tolk::xfer(sub, payload.empty() ? nullptr : payload.data(), payload.size(), &dec_,
                             &st_);
  }

  tolk_cbor_dec_t dec_{};
  // Starts as a value that none of the scripted replies yields, so a check can tell an untouched
  // status from a written one.
  tolk_status_t st_ = 0xAA;
};

TEST_F(XferTest, RequestFrameCarriesHeaderPayloadAndCrc) {
  const Bytes payload = cb::map({{1, cb::bytes(32, 0x11)}, {2, cb::u(300)}});
  dev().reply(cb::map({{0, cb::u(0)}}));
  ASSERT_EQ(run(7, payload), SUCCESS);
  EXPECT_EQ(st_, TOLK_OK);

  ASSERT_EQ(dev().requests().size(), 1u);
  const auto &req = dev().requests()[0];
  // Six bytes stand before the payload and two CRC bytes after it. The first two frame bytes carry
  // this total with the low byte first, so a total of 300 would be sent as 0x2C, 0x01.
  const std::size_t total = payload.size() + 8;
  ASSERT_EQ(req.frame.size(), total);
  EXPECT_EQ(req.frame[0], total & 0xFF);
  EXPECT_EQ(req.frame[1], total >> 8);
  EXPECT_EQ(req.frame[2], 0xEF);
  EXPECT_EQ(req.feature, 0x15);
  EXPECT_EQ(req.sub, 7);
  EXPECT_EQ(req.frame[5], 0);
  EXPECT_EQ(req.payload, payload);
  EXPECT_TRUE(req.crc_ok);
  EXPECT_EQ(req.expected, 456);
}

TEST_F(XferTest, EmptyPayloadSendsEightByteFrame) {
  dev().reply(cb::map({{0, cb::u(0)}}));
  ASSERT_EQ(run(1, {}), SUCCESS);
  const auto &req = dev().requests().at(0);
  EXPECT_EQ(req.frame.size(), 8u);
  EXPECT_EQ(req.frame[0], 8);
  EXPECT_EQ(req.frame[1], 0);
  EXPECT_TRUE(req.payload.empty());
  EXPECT_TRUE(req.crc_ok);
  EXPECT_EQ(req.expected, 456);
}

TEST_F(XferTest, LargestPayloadFillsTheFrameBufferAndOneMoreIsRefused) {
  // 2360 payload bytes plus 8 bytes of framing make exactly 2368.
  const Bytes fits(2368 - 8, 0x5A);
  dev().reply(cb::map({{0, cb::u(0)}}));
  ASSERT_EQ(run(3, fits), SUCCESS);
  ASSERT_EQ(dev().requests().size(), 1u);
  EXPECT_EQ(dev().requests()[0].frame.size(), 2368u);
  EXPECT_TRUE(dev().requests()[0].crc_ok);

  // The exchange above left 0 here; the marker goes back in so that a write by the refused call
  // would show.
  st_ = 0xAA;
  // 2361 bytes would need a frame of 2369, one more than fits.
  const Bytes too_big(2368 - 7, 0x5A);
  EXPECT_EQ(run(3, too_big), E_INVALID);
  EXPECT_EQ(dev().requests().size(), 1u);  // nothing sent
  EXPECT_EQ(st_, 0xAA);                    // an argument check leaves the status alone
}

TEST_F(XferTest, StatusByteIsKeyZeroLowEightBits) {
  struct Case {
    std::uint64_t key0;
    tolk_status_t st;
  };
  // 0x105 is 0x100 + 5 and gives 5; the last value is huge but its low byte is zero, so it gives
  // 0.
  for (const Case c : {Case{0, 0}, Case{2, TOLK_UP_REQUIRED}, Case{0x105, 5}, Case{127, 127},
                       Case{128, 128}, Case{0xFFFFFFFFFFFFFF00ull, 0}}) {
    SCOPED_TRACE(c.key0);
    // Key 0 is listed second, behind a text value, so the lookup has to step over an entry to
    // reach it.
    dev().reply(cb::map({{3, cb::text("x")}, {0, cb::u(c.key0)}}));
    ASSERT_EQ(run(1, {}), SUCCESS);
    EXPECT_EQ(st_, c.st);
  }
}

TEST_F(XferTest, ExchangeFailureIsReturnedAndStatusStaysInternal) {
  // The bare 0x42 shows that a code is handed on as it is, not mapped to one of the named errors.
  for (const vorn_status_t rc : {E_IO_READ, E_IO_WRITE, E_UNINIT, vorn_status_t{0x42}}) {
    SCOPED_TRACE(rc);
    // Zero equals TOLK_OK, so a status that xfer() forgot to write would still read as success and
    // fail the check below.
    st_ = 0;
    dev().fail(rc);
    EXPECT_EQ(run(1, {}), rc);
    EXPECT_EQ(st_, TOLK_INTERNAL);
  }
  st_ = 0;
  EXPECT_EQ(run(1, {}), E_IO_READ);  // nothing queued: a silent device
  EXPECT_EQ(st_, TOLK_INTERNAL);
}

TEST_F(XferTest, UndecodableRepliesGiveErrorAndStatusStaysInternal) {
  struct Case {
    const char *name;
    Bytes cbor;
  };
  // In the last row the length 0x03E8 is 1000, more than the whole 448-byte window, so stepping
  // over the string would leave the buffer.
  const Case cases[] = {
      {"array instead of map", cb::array({cb::u(0), cb::u(0)})},
      {"no key 0", cb::map({{1, cb::u(0)}})},
      {"key 0 is text", cb::map({{0, cb::text("0")}})},
      {"key 0 is a byte string", cb::map({{0, cb::bytes(1, 0)}})},
      {"key 0 is negative", cb::map_raw({{cb::u(0), cb::neg(0)}})},
      {"text key \"0\" only", cb::map_raw({{cb::text("0"), cb::u(0)}})},
      {"tag before key 0", cb::map({{1, cb::tag(2, cb::u(1))}, {0, cb::u(0)}})},
      {"string claiming 1000 bytes before key 0", Bytes{0xA2, 0x01, 0x59, 0x03, 0xE8, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    st_ = 0;
    dev().reply(c.cbor);
    EXPECT_EQ(run(1, {}), E_ERROR);
    EXPECT_EQ(st_, TOLK_INTERNAL);
  }
}

// A map that claims more pairs than fit into the 448-byte window; right after
// the window sits "0: 0". Reading past the window would find it.
TEST_F(XferTest, MapRunningPastTheWindowIsNotReadBeyondIt) {
  // The map head takes two bytes of the window and leaves 446, which hold 223 pairs. The other 32
  // of the claimed 255 lie outside, so the search for key 0 has to end in an error.
  Bytes raw = {0xCC, 0x01, 0xEF, 0x15, 1, 0, 0xB8, 0xFF};  // map of 255 pairs
  while (raw.size() < 6 + 448) raw.push_back(0x01);        // 223 pairs 1: 1
  raw.push_back(0x00);                                     // offset 454: key 0
  raw.push_back(0x00);                                     // value 0
  ASSERT_EQ(raw.size(), 456u);
  dev().reply_raw(raw);
  st_ = 0;
  EXPECT_EQ(run(1, {}), E_ERROR);
  EXPECT_EQ(st_, TOLK_INTERNAL);
}

TEST_F(XferTest, GarbageRepliesNeverSucceed) {
  // The third row claims 2^64 - 1 pairs, so the search has to be bounded by the data and not by
  // the count.
  const Bytes garbage[] = {
      Bytes{0x08, 0x00, 0xEF, 0x15, 1, 0, 0xFF, 0xFF},              // no payload: the CRC bytes
      Bytes{0x10, 0x00, 0xEF, 0x15, 1, 0, 0xBF, 0x00, 0x00, 0xFF},  // indefinite map
      Bytes{0x10, 0x00, 0xEF, 0x15, 1, 0, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      Bytes{0x10, 0x00, 0xEF, 0x15, 1, 0, 0xBC},  // reserved additional information
  };
  for (const auto &g : garbage) {
    dev().reply_raw(g);
    st_ = 0;
    EXPECT_EQ(run(1, {}), E_ERROR);
    EXPECT_EQ(st_, TOLK_INTERNAL);
  }
}

TEST_F(XferTest, ReplyDecoderCoversTheWindowOnly) {
  dev().reply(cb::map({{0, cb::u(0)}, {1, cb::u(9)}}));
  ASSERT_EQ(run(1, {}), SUCCESS);
  // The length is the full window, not the few bytes this small map takes.
  EXPECT_EQ(dec_.len, 448u);
  std::uint64_t v = 0;
  EXPECT_TRUE(tolk_cbor_get_uint(&dec_, 1, &v));
  EXPECT_EQ(v, 9u);
}

TEST(TokenMac, IsHmacOfTheSubCommandByteUnderTheToken) {
  Bytes token(32);
  // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so no byte repeats and a token read out of
  // order is a different key.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const int s : {4, 7, 10, 16, 18, 19}) {
    const auto sub = static_cast<std::uint8_t>(s);
    std::uint8_t mac[32];
    hexra::tolk::token_mac(token.data(), sub, mac);
    EXPECT_EQ(Bytes(mac, mac + 32), hexra::tolk_test::token_mac(token, sub)) << s;
  }
}

TEST(ReadSig, TakesRAndSFromTheirKeysOrWritesNothing) {
  Bytes r(32), s(32);
  // r holds 0 to 31 and s holds 255 down to 224. They share no byte, so swapped or mixed halves
  // cannot pass.
  for (std::size_t i = 0; i < 32; ++i) {
    r[i] = static_cast<std::uint8_t>(i);
    s[i] = static_cast<std::uint8_t>(0xFF - i);
  }
  struct Case {
    const char *name;
    Bytes cbor;
    vorn_status_t rc;
  };
  const Case cases[] = {
      {"both", cb::map({{0, cb::u(0)}, {1, cb::bytes(r)}, {2, cb::bytes(s)}}), SUCCESS},
      {"r missing", cb::map({{0, cb::u(0)}, {2, cb::bytes(s)}}), E_ERROR},
      {"s missing", cb::map({{0, cb::u(0)}, {1, cb::bytes(r)}}), E_ERROR},
      {"r 31 bytes", cb::map({{1, cb::bytes(31, 1)}, {2, cb::bytes(s)}}), E_ERROR},
      {"s 33 bytes", cb::map({{1, cb::bytes(r)}, {2, cb::bytes(33, 1)}}), E_ERROR},
      {"r as text", cb::map({{1, cb::text(std::string(32, 'r'))}, {2, cb::bytes(s)}}), E_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tolk_cbor_dec_t dec{};
    ASSERT_TRUE(tolk_cbor_dec_init(&dec, c.cbor.data(), c.cbor.size()));
    auto sig = std::make_unique<std::uint8_t[]>(64);
    // 0xCD (205) occurs in neither r nor s, so a copied byte of either shows against the fill.
    std::memset(sig.get(), 0xCD, 64);
    EXPECT_EQ(hexra::tolk::read_sig(&dec, 1, 2, sig.get()), c.rc);
    const Bytes got(sig.get(), sig.get() + 64);
    if (c.rc == SUCCESS) {
      EXPECT_EQ(got, cb::cat({r, s}));
    } else {
      // Holds even when r is good and only s is bad: both have to be checked before the first one
      // is copied.
      EXPECT_EQ(got, Bytes(64, 0xCD));
    }
  }
}

}  // namespace
