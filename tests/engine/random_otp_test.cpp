// Random words, DRBG, OTP, maintenance, device information and identity,
// frame by frame: limits (all refused before any exchange), reply parsing,
// and which way the two identity queries reach the device.
#include <cwchar>
#include <string>
#include <vector>

#include "cipher_fixture.h"

namespace hexra::engine_test {
namespace {

using hexra::test::glue;

// Frames (feature / sub, total, reply).
constexpr FrameShape kRtVersion{0, 0, 8, 16}, kUid{0, 1, 9, 40}, kRandWords{0, 2, 9, 264},
    kReadOtp{0, 3, 14, 264}, kProgramOtp{0, 4, 270, 8}, kOtpLockState{0, 5, 10, 9},
    kLockOtp{0, 6, 15, 8}, kKey2Otp{0, 7, 269, 8}, kZeroize{0, 8, 9, 8}, kPostMask{0, 9, 16, 8},
    kDrbgInstantiate{6, 0, 128, 8}, kDrbgReseed{6, 1, 58, 8}, kDrbgGenerate{6, 2, 64, 140},
    kDrbgUninstantiate{6, 3, 8, 8}, kDevInfo{22, 0, 8, 56};

// Runs past the longest length passed with it, 257 bytes (also 2049 bits rounded up), so even a
// refused length points at real memory.
const Bytes kData = pattern(300, 0x11);

using RandomWords = EngineTest;

// Walks the edges of the word count. 64 words are 256 bytes, the most one reply carries, and 65
// are refused. Zero is no error and no shortcut: the frame still goes out with a count of 0 and
// nothing is written.
TEST_F(RandomWords, WordsPerRequest) {
  struct Case {
    std::uint32_t words;
    vorn_status_t status;
  };
  for (const Case c : {Case{0, SUCCESS}, Case{1, SUCCESS}, Case{64, SUCCESS}, Case{65, E_PARAM},
                       Case{0xFFFFFFFFu, E_PARAM}}) {
    SCOPED_TRACE(::testing::Message() << c.words << " words");
    dev().reset();
    // A scripted payload stands for the reply from byte 6 on, so 258 bytes fill the 264-byte reply
    // to its end. The last two lie behind the 64 words and must not reach the caller even at the
    // largest count.
    dev().reply(pattern(258, 0x30));
    OutBuf out;
    ASSERT_EQ(vorn_rand(out.data(), c.words), c.status);
    // A refusal has to leave both sides alone: no frame sent and no byte of the output changed.
    if (c.status != SUCCESS) {
      EXPECT_TRUE(sent().empty());
      EXPECT_TRUE(out.clean_after(0));
      continue;
    }
    expect_shape(0, kRandWords);
    EXPECT_EQ(frame(0)[6], c.words);
    EXPECT_EQ(slice(out.bytes, 0, 4 * c.words), pattern(4 * c.words, 0x30));
    EXPECT_TRUE(out.clean_after(4 * c.words));
  }
  EXPECT_EQ(vorn_rand(nullptr, 1), E_PARAM);
}

// The link's error comes back unchanged, and the output is written only after a good exchange, so
// a caller never finds half a result.
TEST_F(RandomWords, FailedExchangeWritesNothing) {
  dev().fail(E_IO_READ);
  OutBuf out;
  EXPECT_EQ(vorn_rand(out.data(), 4), E_IO_READ);
  EXPECT_TRUE(out.clean_after(0));
}

// ---- DRBG ----------------------------------------------------------------------------

using Drbg = EngineTest;

// 48 nonce bytes and 64 personalisation bytes are the largest accepted, each tried together with
// one byte more. A null pointer is fine as long as its length is 0; with length 1 it is refused.
TEST_F(Drbg, InstantiateFieldsAndLimits) {
  struct Case {
    std::uint32_t nonce_len, pstr_len;
    bool null_nonce, null_pstr;
    vorn_status_t status;
  };
  const Case cases[] = {
      {48, 64, false, false, SUCCESS}, {49, 0, false, false, E_PARAM},
      {0, 65, false, false, E_PARAM},  {0, 0, true, true, SUCCESS},
      {1, 0, true, false, E_PARAM},    {0, 1, false, true, E_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "nonce " << c.nonce_len << " pstr " << c.pstr_len);
    dev().reset();
    ack();
    // One byte longer than each limit, so that the refused lengths 49 and 65 still describe real
    // arrays.
    const Bytes nonce = pattern(49, 0x40), pstr = pattern(65, 0x80);
    ASSERT_EQ(vorn_drbg_instantiate(0x3C, 0x01020304u, 0x5D, c.null_nonce ? nullptr : nonce.data(),
                                    c.nonce_len, c.null_pstr ? nullptr : pstr.data(), c.pstr_len),
              c.status);
    if (c.status != SUCCESS) {
      EXPECT_TRUE(sent().empty());
      continue;
    }
    // [6] mechanism, [7..10] strength, [11] option, [12] nonce length, [13..60]
    // nonce, [61] personalisation length, [62..125] personalisation string.
    expect_shape(0, kDrbgInstantiate);
    const Bytes &f = frame(0);
    EXPECT_EQ(f[6], 0x3C);
    EXPECT_EQ(u32_at(f, 7), 0x01020304u);
    EXPECT_EQ(f[11], 0x5D);
    EXPECT_EQ(f[12], c.nonce_len);
    EXPECT_EQ(slice(f, 13, c.nonce_len), slice(nonce, 0, c.nonce_len));
    // The nonce field is 48 bytes wide whatever the nonce length, which keeps the personalisation
    // length at byte 61. An empty nonce leaves all 48 bytes from 13 to check, a full one leaves
    // none.
    EXPECT_TRUE(not_set(f, 13 + c.nonce_len, 48 - c.nonce_len));
    EXPECT_EQ(f[61], c.pstr_len);
    EXPECT_EQ(slice(f, 62, c.pstr_len), slice(pstr, 0, c.pstr_len));
  }
}

// The refused calls come after the two good ones, so a count of exactly two frames shows that
// neither of them reached the device.
TEST_F(Drbg, ReseedAndUninstantiate) {
  ack(2);
  ASSERT_EQ(vorn_drbg_reseed(0x7A, kData.data(), 48), SUCCESS);
  ASSERT_EQ(vorn_drbg_uninstantiate(), SUCCESS);
  EXPECT_EQ(vorn_drbg_reseed(0x7A, kData.data(), 49), E_PARAM);
  EXPECT_EQ(vorn_drbg_reseed(0x7A, nullptr, 1), E_PARAM);
  ASSERT_EQ(sent().size(), 2u);
  // [6] option, [7] additional-input length, [8..55] additional input.
  expect_shape(0, kDrbgReseed);
  EXPECT_EQ(frame(0)[6], 0x7A);
  EXPECT_EQ(frame(0)[7], 48);
  EXPECT_EQ(slice(frame(0), 8, 48), slice(kData, 0, 48));
  expect_shape(1, kDrbgUninstantiate);
}

// The generate reply: [6..9] delivered bits, [10..137] bytes.
Bytes generate_reply(std::uint32_t bits) {
  // The bit count goes low byte first: 1025 is 0x401 and becomes 01 04 00 00.
  Bytes p{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  append(p, pattern(128, 0x60));
  return p;
}

// The delivered count, not the one asked for, decides how much is written, rounded up to whole
// bytes: 12 bits give (12 + 7) / 8 = 2 bytes, and 8 delivered of 256 asked give 1. More than 1024
// bits cannot fit the reply's 128 data bytes and gives E_PARAM. The last case breaks both limits
// and still expects E_PARAM, so that check ranks before the E_OVERFLOW one.
TEST_F(Drbg, GenerateWritesWhatTheReplyDelivers) {
  struct Case {
    std::uint32_t asked, delivered;
    vorn_status_t status;
    std::size_t written;
  };
  const Case cases[] = {
      {1024, 1024, SUCCESS, 128},
      {2048, 1025, E_PARAM, 0},
      {12, 12, SUCCESS, 2},
      {256, 8, SUCCESS, 1},
      {256, 0, SUCCESS, 0},
      {16, 12, SUCCESS, 2},
      // More than was asked for would run past the caller's buffer.
      {12, 24, E_OVERFLOW, 0},
      {0, 1, E_OVERFLOW, 0},
      {8, 0xFFFFFFFFu, E_PARAM, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "asked " << c.asked << " delivered " << c.delivered);
    dev().reset();
    dev().reply(generate_reply(c.delivered));
    OutBuf out;
    ASSERT_EQ(vorn_drbg_generate(out.data(), c.asked, 1, 2, kData.data(), 48, 3), c.status);
    EXPECT_EQ(slice(out.bytes, 0, c.written), pattern(c.written, 0x60));
    EXPECT_TRUE(out.clean_after(c.written));
  }
  // [6..9] bits, [10] option1, [11] option2, [12] length, [13..60] input, [61] option3.
  expect_shape(0, kDrbgGenerate);
  const Bytes &f = frame(0);
  // The device is reset on each pass, so frame 0 is the one from the last case, which asked for 8
  // bits.
  EXPECT_EQ(u32_at(f, 6), 8u);
  EXPECT_EQ(f[10], 1);
  EXPECT_EQ(f[11], 2);
  EXPECT_EQ(f[12], 48);
  EXPECT_EQ(slice(f, 13, 48), slice(kData, 0, 48));
  EXPECT_EQ(f[61], 3);
}

// Each call breaks one rule: no output buffer for 8 bits, 49 input bytes where 48 fit, and a null
// input with a length of 1.
TEST_F(Drbg, GenerateRefusals) {
  OutBuf out;
  EXPECT_EQ(vorn_drbg_generate(nullptr, 8, 0, 0, nullptr, 0, 0), E_PARAM);
  EXPECT_EQ(vorn_drbg_generate(out.data(), 8, 0, 0, kData.data(), 49, 0), E_PARAM);
  EXPECT_EQ(vorn_drbg_generate(out.data(), 8, 0, 0, nullptr, 1, 0), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

// ---- OTP and maintenance ---------------------------------------------------------------

using Otp = EngineTest;

TEST_F(Otp, ReadAndProgramLimits) {
  for (const std::uint32_t len : {0u, 256u, 257u}) {
    SCOPED_TRACE(::testing::Message() << "length " << len);
    dev().reset();
    // Replies are used up in the order of the calls: the read takes this one and the program takes
    // the acknowledgement queued after it.
    dev().reply(pattern(258, 0x22));
    ack();
    OutBuf out;
    const vorn_status_t want = len <= 256 ? SUCCESS : E_PARAM;
    EXPECT_EQ(vorn_read_otp(out.data(), len, 0xBEEF), want);
    EXPECT_EQ(vorn_program_otp(kData.data(), len, 0x1234), want);
    if (want != SUCCESS) {
      EXPECT_TRUE(sent().empty());
      continue;
    }
    // Read: [6..9] length, [10..11] address; the reply's bytes from 6.
    expect_shape(0, kReadOtp);
    EXPECT_EQ(u32_at(frame(0), 6), len);
    // Addresses travel low byte first, so 0xBEEF is sent as EF BE.
    EXPECT_EQ(slice(frame(0), 10, 2), (Bytes{0xEF, 0xBE}));
    EXPECT_EQ(slice(out.bytes, 0, len), pattern(len, 0x22));
    EXPECT_TRUE(out.clean_after(len));
    // Program: the same, then the data from 12.
    expect_shape(1, kProgramOtp);
    EXPECT_EQ(u32_at(frame(1), 6), len);
    EXPECT_EQ(slice(frame(1), 10, 2), (Bytes{0x34, 0x12}));
    EXPECT_EQ(slice(frame(1), 12, len), slice(kData, 0, len));
  }
  EXPECT_EQ(vorn_read_otp(nullptr, 1, 0), E_PARAM);
  EXPECT_EQ(vorn_program_otp(nullptr, 1, 0), E_PARAM);
}

// 2048 bits fill the 256-byte key field exactly, and one bit more would need a 257th byte. 12 bits
// check a key that does not end on a byte boundary.
TEST_F(Otp, KeyIntoOtp) {
  for (const std::uint32_t bits : {2048u, 2049u, 12u}) {
    SCOPED_TRACE(::testing::Message() << bits << " bits");
    dev().reset();
    ack();
    const vorn_status_t want = bits <= 2048 ? SUCCESS : E_PARAM;
    ASSERT_EQ(vorn_program_key2otp(9, kData.data(), bits), want);
    if (want != SUCCESS) {
      EXPECT_TRUE(sent().empty());
      continue;
    }
    // [6] OTP key slot, [7..10] key bits, [11..266] key bytes.
    expect_shape(0, kKey2Otp);
    // 12 bits round up to 2 bytes, which leaves 254 of the field to check; 2048 bits leave none.
    const std::size_t n = (bits + 7) / 8;
    EXPECT_EQ(frame(0)[6], 9);
    EXPECT_EQ(u32_at(frame(0), 7), bits);
    EXPECT_EQ(slice(frame(0), 11, n), slice(kData, 0, n));
    EXPECT_TRUE(not_set(frame(0), 11 + n, 256 - n));
    // The recorded frame still holds the key, as the checks above show, so the wipe has to be
    // looked for in the live command buffer, at the same offsets 11 to 266.
    const std::uint8_t *buf = cmd_buf_ptr_get();
    EXPECT_EQ(Bytes(buf + 11, buf + 267), Bytes(256, 0)) << "key bytes wiped once sent";
  }
  EXPECT_EQ(vorn_program_key2otp(9, nullptr, 8), E_PARAM);
}

// The function returns the state itself and has no separate status, so a link error and a status
// from the device both have to show up as the value 3.
TEST_F(Otp, LockStateIsThreeWhenTheExchangeFails) {
  dev().reply({0x02});
  dev().fail(E_IO_READ);
  dev().fail(0x55);  // a device status
  EXPECT_EQ(vorn_get_otp_rwlck(0x0102), 2u);
  EXPECT_EQ(vorn_get_otp_rwlck(0x0102), 3u);
  EXPECT_EQ(vorn_get_otp_rwlck(0x0102), 3u);
  expect_shape(0, kOtpLockState);
  EXPECT_EQ(slice(frame(0), 6, 2), (Bytes{0x02, 0x01}));
}

// The three acknowledgements serve lock, zeroize and mask in that order, and the eight bytes after
// them answer the version query. Both version pointers are required; leaving out either one is
// refused.
TEST_F(Otp, LockZeroizeMaskAndVersion) {
  ack(3);
  dev().reply({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(vorn_lock_otp(0xA0B0, 0x01020304u, 0x77), SUCCESS);
  ASSERT_EQ(vorn_zeroize(0x5A), SUCCESS);
  ASSERT_EQ(vorn_post_mask(0x0102030405060708ull), SUCCESS);
  std::uint32_t v1 = 0, v2 = 0;
  ASSERT_EQ(vorn_rt_version(&v1, &v2), SUCCESS);
  EXPECT_EQ(vorn_rt_version(nullptr, &v2), E_PARAM);
  EXPECT_EQ(vorn_rt_version(&v1, nullptr), E_PARAM);

  // Lock: [6..7] address, [8..11] length, [12] lock kind.
  expect_shape(0, kLockOtp);
  // One slice spans all three fields. Both numbers are low byte first: 0xA0B0 becomes B0 A0 and
  // 0x01020304 becomes 04 03 02 01.
  EXPECT_EQ(slice(frame(0), 6, 7), (Bytes{0xB0, 0xA0, 0x04, 0x03, 0x02, 0x01, 0x77}));
  expect_shape(1, kZeroize);
  EXPECT_EQ(frame(1)[6], 0x5A);
  expect_shape(2, kPostMask);
  EXPECT_EQ(slice(frame(2), 6, 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  expect_shape(3, kRtVersion);
  // The reply's first four bytes, 01 02 03 04, form the first value low byte first, and the next
  // four form the second.
  EXPECT_EQ(v1, 0x04030201u);
  EXPECT_EQ(v2, 0x08070605u);
}

// ---- Device information and identity -----------------------------------------------------

// The device-information reply: [6..53] the record's fields in order.
Bytes dev_info_reply() { return pattern(48, 0x41); }

// Adds a view of the glue's call log, which holds the interface calls in the order they were made
// and so shows which way a query went.
class Identity : public EngineTest {
 protected:
  static const std::vector<std::string> &calls() { return glue().calls; }
};

TEST_F(Identity, DeviceInformationFillsTheRecordByteByByte) {
  dev().reply(dev_info_reply());
  // A filled byte array instead of a plain record, so that bytes the function leaves alone,
  // padding included, can be told from bytes it sets.
  Bytes rec(sizeof(vorn_dev_info_t), 0xA5);
  ASSERT_EQ(vorn_get_dev_info(reinterpret_cast<vorn_dev_info_t *>(rec.data())), SUCCESS);
  expect_shape(0, kDevInfo);
  const Bytes r = dev_info_reply();               // reply byte 6 + i is r[i]
  EXPECT_EQ(slice(rec, 0, 4), slice(r, 0, 4));    // u32 from 6..9
  EXPECT_EQ(slice(rec, 4, 32), slice(r, 4, 32));  // text from 10..41
  EXPECT_EQ(rec[36], 0) << "the text's terminating zero";
  EXPECT_EQ(rec[37], 0xA5) << "byte 37 is not set";
  // From here on the record runs two bytes ahead of the reply, because the terminating zero and
  // byte 37 have no counterpart there: record byte 38 comes from r[36], and the 48 reply bytes end
  // at record byte 49.
  EXPECT_EQ(slice(rec, 38, 2), slice(r, 36, 2));  // u16 from 42..43
  EXPECT_EQ(slice(rec, 40, 4), slice(r, 38, 4));  // u32 from 44..47
  EXPECT_EQ(slice(rec, 44, 2), slice(r, 42, 2));  // u16 from 48..49
  EXPECT_EQ(slice(rec, 46, 4), slice(r, 44, 4));  // 4 bytes from 50..53
  EXPECT_EQ(slice(rec, 50, rec.size() - 50), Bytes(rec.size() - 50, 0xA5)) << "only 50 bytes";
}

TEST_F(Identity, DeviceInformationRefusalsAndFailures) {
  EXPECT_EQ(vorn_get_dev_info(nullptr), E_INVALID);
  // The null check comes before anything else: not even the start call is logged.
  EXPECT_TRUE(calls().empty());

  vorn_dev_info_t info;
  std::memset(&info, 0xA5, sizeof info);
  glue().start_result = HEXRA_DETECT_FAILED;
  EXPECT_EQ(vorn_get_dev_info(&info), HEXRA_DETECT_FAILED) << "vorn_start's failure as is";
  EXPECT_TRUE(sent().empty());

  // With the start working again the query gets as far as the exchange. Its failure must leave the
  // record as it was and the interface closed.
  glue().start_result = 0;
  dev().fail(E_IO_READ);
  EXPECT_EQ(vorn_get_dev_info(&info), E_IO_READ);
  EXPECT_EQ(info.word0, 0xA5A5A5A5u);
  EXPECT_FALSE(glue().open);
}

// Which way each query goes: through the open interface, leaving it open; or
// binding a serial when none is bound and the one-shot exchange, leaving it
// closed.
struct PathCase {
  const char *name;
  // Both the state before the call and the one expected after it.
  bool open;
  // Whether a serial is set before the call; with one set, no start call is expected.
  bool bound;
  // The expected log in order, empty when the interface was already open.
  std::vector<std::string> calls;
};

// The case without a serial expects the same one in its init entry, so there it has to come from
// the start step.
const std::vector<std::string> kOneShot = {"one-shot", "init 5C0000000042", "deinit"};

// The start entry carries the name the query passes on, which need not be that of the public
// function: the uid query gives "start cmd_get_uid", followed by the three one-shot entries.
std::vector<std::string> with_start(const char *caller) {
  std::vector<std::string> c{std::string("start ") + caller};
  c.insert(c.end(), kOneShot.begin(), kOneShot.end());
  return c;
}

TEST_F(Identity, PathWithAndWithoutAnOpenInterface) {
  struct Query {
    const char *name;
    const char *caller;
    FrameShape shape;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    vorn_status_t (*call)();
  };
  const Query queries[] = {
      {"uid", "cmd_get_uid", kUid,
       [] {
         // The result is dropped, as only the path matters here; the copied bytes have their own
         // test.
         std::uint8_t uid[32];
         return vorn_get_uid(uid, 7);
       }},
      {"dev info", "vorn_get_dev_info", kDevInfo,
       [] {
         vorn_dev_info_t info;
         return vorn_get_dev_info(&info);
       }},
  };
  for (const Query &q : queries) {
    const PathCase cases[] = {
        {"open", true, true, {}},
        {"closed, serial bound", false, true, kOneShot},
        {"closed, no serial", false, false, with_start(q.caller)},
    };
    for (const PathCase &c : cases) {
      SCOPED_TRACE(::testing::Message() << q.name << ": " << c.name);
      dev().reset();
      // Has to come before the open flag and serial are set. Without it the third case would find
      // the serial left by the second and never need a start.
      hexra::test::reset_glue();
      glue().open = c.open;
      if (c.bound) std::wcscpy(serial_number, L"5C0000000042");
      // Long enough for both queries: the device information uses all 48 bytes, the uid the first
      // 32.
      dev().reply(pattern(48, 0x10));
      ASSERT_EQ(q.call(), SUCCESS);
      EXPECT_EQ(calls(), c.calls);
      EXPECT_EQ(glue().open, c.open) << "left as it was found";
      ASSERT_EQ(sent().size(), 1u);
      expect_shape(0, q.shape);
      EXPECT_EQ(sent()[0].one_shot, !c.open);
    }
  }
}

// The scripted payload is 34 bytes, and the two behind the identity must not be copied. A device
// status is returned as it is with the buffer unchanged, and a null buffer adds no third frame.
TEST_F(Identity, UidCopiesThe32Bytes) {
  glue().open = true;
  dev().reply(pattern(34, 0x90));
  dev().fail(0x42);
  OutBuf out;
  ASSERT_EQ(vorn_get_uid(out.data(), 0), SUCCESS);
  EXPECT_EQ(frame(0)[6], 0);
  EXPECT_EQ(slice(out.bytes, 0, 32), pattern(32, 0x90));
  EXPECT_TRUE(out.clean_after(32));

  OutBuf failed;
  EXPECT_EQ(vorn_get_uid(failed.data(), 1), 0x42u);
  EXPECT_TRUE(failed.clean_after(0));
  EXPECT_EQ(vorn_get_uid(nullptr, 0), E_PARAM);
  EXPECT_EQ(sent().size(), 2u);
}

// The bound serial skips the start step, so opening the interface is the first thing that can
// fail, before any frame is built up to be sent.
TEST_F(Identity, OneShotOpenFailureIsReturned) {
  std::wcscpy(serial_number, L"5C0000000042");
  glue().init_result = E_BUSY;
  std::uint8_t uid[32];
  EXPECT_EQ(vorn_get_uid(uid, 0), E_BUSY);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace hexra::engine_test
