// Block buffering, frame split and finalisation of every streaming family
// (hash, HMAC, CMAC), frame by frame against the scripted device.
#include <cstring>
#include <ostream>
#include <string>

#include "engine_fixture.h"

namespace hexra::engine_test {
namespace {

// Runs the same stream checks over hash, HMAC and CMAC by putting each algorithm behind one set of
// plain function pointers. A test queues the device's replies first, drives a context through
// init, update and final or makes a single one-shot call, then inspects the recorded frames.
// Replies are used up in the order queued, so a script has to match the frames the client sends.
// Full blocks go out during update, and the remainder waits in the context until final. The
// digests are arbitrary patterns, so framing and copying are checked here, not cryptography.
const Bytes kHmacKey = pattern(32, 0x40);
const Bytes kCmacKey = pattern(16, 0x60);

uintptr_t addr(const Bytes &b) { return reinterpret_cast<uintptr_t>(b.data()); }

struct Contexts {
  // Serves the plain hash families as well as HMAC; only CMAC uses the other context.
  vorn_hmac_ctx hmac;
  vorn_cmac_ctx cmac;
};

// One family with one algorithm: its frames (from the frame table), block
// size and calls. The hash identifier is sent in byte 6 of every init.
struct Family {
  const char *name;
  std::uint8_t id;
  std::uint32_t block;
  FrameShape init, update, final_frame;
  vorn_status_t (*init_fn)(Contexts &);
  vorn_status_t (*update_fn)(Contexts &, const std::uint8_t *, std::uint32_t);
  vorn_status_t (*final_fn)(Contexts &, vorn_dgst_t *);
  vorn_status_t (*one_shot)(vorn_dgst_t *, const std::uint8_t *, std::uint32_t);
  // Bytes waiting in the context for a full block; after a successful update this is the total
  // length so far modulo the block size.
  std::uint32_t (*held)(const Contexts &);
  const std::uint8_t *(*buf)(const Contexts &);
};

constexpr FrameShape kHashInit{2, 0, 9, 8}, kHashUpdate{2, 1, 140, 8}, kHashFinal{2, 2, 8, 73};
constexpr FrameShape kHmacInit{2, 3, 175, 8}, kHmacUpdate{2, 4, 140, 8}, kHmacFinal{2, 5, 140, 73};
constexpr FrameShape kCmacInit{3, 0, 79, 8}, kCmacUpdate{3, 1, 28, 8}, kCmacFinal{3, 2, 28, 73};

// The identifier is a template argument so that the lambdas can use it without capturing anything;
// a capturing lambda would not convert to the function pointers in Family.
template <std::uint8_t kId>
Family hash_family(const char *name, std::uint32_t block) {
  return {name,
          kId,
          block,
          kHashInit,
          kHashUpdate,
          kHashFinal,
          [](Contexts &c) { return vorn_hash_init(&c.hmac, kId); },
          [](Contexts &c, const std::uint8_t *m, std::uint32_t n) {
            return vorn_hash_update(&c.hmac, m, n);
          },
          [](Contexts &c, vorn_dgst_t *md) { return vorn_hash_final(&c.hmac, md); },
          [](vorn_dgst_t *md, const std::uint8_t *m, std::uint32_t n) {
            return vorn_hash(md, m, n, kId);
          },
          [](const Contexts &c) { return c.hmac.buflen; },
          [](const Contexts &c) -> const std::uint8_t * { return c.hmac.buf; }};
}

// The key goes in as an address, with its length in bits: 32 bytes give 256. The key vector is a
// namespace constant, so the address stays valid through every call of a stream.
template <std::uint8_t kId>
Family hmac_family(const char *name, std::uint32_t block) {
  return {name,
          kId,
          block,
          kHmacInit,
          kHmacUpdate,
          kHmacFinal,
          [](Contexts &c) { return _vorn_hmac_init(&c.hmac, kId, 0, addr(kHmacKey), 256); },
          [](Contexts &c, const std::uint8_t *m, std::uint32_t n) {
            return vorn_hmac_update(&c.hmac, m, n);
          },
          [](Contexts &c, vorn_dgst_t *md) { return vorn_hmac_final(&c.hmac, md); },
          [](vorn_dgst_t *md, const std::uint8_t *m, std::uint32_t n) {
            return _vorn_hmac(md, m, n, kId, 0, addr(kHmacKey), 256);
          },
          [](const Contexts &c) { return c.hmac.buflen; },
          [](const Contexts &c) -> const std::uint8_t * { return c.hmac.buf; }};
}

Family cmac_family() {
  return {"CMAC",
          1,
          16,
          kCmacInit,
          kCmacUpdate,
          kCmacFinal,
          [](Contexts &c) { return _vorn_cmac_init(&c.cmac, 1, 0, addr(kCmacKey), 128); },
          [](Contexts &c, const std::uint8_t *m, std::uint32_t n) {
            return vorn_cmac_update(&c.cmac, m, n);
          },
          [](Contexts &c, vorn_dgst_t *md) { return vorn_cmac_final(&c.cmac, md); },
          [](vorn_dgst_t *md, const std::uint8_t *m, std::uint32_t n) {
            return _vorn_cmac(md, m, n, 1, 0, addr(kCmacKey), 128);
          },
          [](const Contexts &c) { return c.cmac.buflen; },
          [](const Contexts &c) -> const std::uint8_t * { return c.cmac.buf; }};
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

const Family kFamilies[] = {
    hash_family<3>("SHA256", 64),
    hash_family<5>("SHA512", 128),
    hmac_family<3>("HMAC_SHA256", 64),
    hmac_family<4>("HMAC_SHA384", 128),
    cmac_family(),
};

// Message lengths around each block size B: 0, 1, B-1, B, B+1, 2B and 1000,
// with the exchanges they cost (init, one per block, one for a tail, final).
struct LengthCase {
  std::uint32_t len;
  std::size_t exchanges;
};
// Each count is 2 + len / B, plus 1 when len % B is not zero. With B = 64, 1000 bytes make 15 full
// blocks and a 40-byte tail, so 2 + 15 + 1 = 18. The default branch takes B to be 128, so a family
// with any other block size needs its own case.
std::vector<LengthCase> lengths_for(std::uint32_t block) {
  switch (block) {
    case 16: return {{0, 2}, {1, 3}, {15, 3}, {16, 3}, {17, 4}, {32, 4}, {1000, 65}};
    case 64: return {{0, 2}, {1, 3}, {63, 3}, {64, 3}, {65, 4}, {128, 4}, {1000, 18}};
    default: return {{0, 2}, {1, 3}, {127, 3}, {128, 3}, {129, 4}, {256, 4}, {1000, 10}};
  }
}

class Streams : public EngineTest, public ::testing::WithParamInterface<Family> {
 protected:
  const Family &fam() const { return GetParam(); }

  // Queues the replies of a stream of `exchanges` frames ending in `digest`.
  static void script(std::size_t exchanges, const Bytes &digest) {
    // Every exchange but the last gets a plain success; the digest has to be queued last because
    // the final frame is the one that reads it.
    ack(exchanges - 1);
    result(static_cast<std::uint8_t>(digest.size()), digest);
  }

  // The recorded frames are one stream over `msg`: the init, update frames
  // of one block each carrying the message in order (the last one possibly
  // shorter), then the final.
  void expect_stream(const Bytes &msg, std::size_t exchanges) const {
    // Guards the frame indexing below. A failed ASSERT leaves only this helper, so the calling
    // test still runs its remaining checks.
    ASSERT_EQ(sent().size(), exchanges);
    expect_shape(0, fam().init);
    EXPECT_EQ(frame(0).at(6), fam().id);
    Bytes carried;
    // Skips the init at 0 and the final at exchanges - 1. An empty message has two exchanges, so
    // the loop does not run and the carried bytes stay empty, as expected.
    for (std::size_t i = 1; i + 1 < exchanges; ++i) {
      expect_shape(i, fam().update);
      const std::uint32_t count = u32_at(frame(i), 6);
      // Only the last update may be short: with 5 exchanges the updates are frames 1 to 3, and
      // frames 1 and 2 must be full.
      if (i + 2 < exchanges) {
        EXPECT_EQ(count, fam().block) << "request " << i;
      }
      // An empty update frame is an error too, and the upper bound keeps a bad count from driving
      // the slice below.
      ASSERT_GT(count, 0u);
      ASSERT_LE(count, fam().block);
      const Bytes data = slice(frame(i), 10, count);
      carried.insert(carried.end(), data.begin(), data.end());
    }
    EXPECT_EQ(carried, msg);
    expect_shape(exchanges - 1, fam().final_frame);
  }
};

TEST_P(Streams, MessageLengthsAroundTheBlockSize) {
  // The same 32 bytes serve every family, SHA512 and CMAC included, since the digest length is
  // taken from the reply and not from the algorithm.
  const Bytes digest = pattern(32, 0xD0);
  for (const LengthCase &c : lengths_for(fam().block)) {
    for (const bool one_shot : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.len << " bytes" << (one_shot ? ", one-shot" : ""));
      dev().reset();
      script(c.exchanges, digest);
      // At length 0 the vector is empty and data() may be null, yet both call paths must still
      // succeed.
      const Bytes msg = pattern(c.len, 0x01);
      vorn_dgst_t md{};
      if (one_shot) {
        ASSERT_EQ(fam().one_shot(&md, msg.data(), c.len), SUCCESS);
      } else {
        Contexts ctx;
        ASSERT_EQ(fam().init_fn(ctx), SUCCESS);
        ASSERT_EQ(fam().update_fn(ctx, msg.data(), c.len), SUCCESS);
        // A full block is never held back for the final call: exactly 64 bytes with a 64-byte
        // block leave 0 held.
        EXPECT_EQ(fam().held(ctx), c.len % fam().block);
        ASSERT_EQ(fam().final_fn(ctx, &md), SUCCESS);
      }
      expect_stream(msg, c.exchanges);
      EXPECT_EQ(md.dlen, 32u);
      EXPECT_EQ(slice(Bytes(md.dgst, md.dgst + 64), 0, 32), digest);
    }
  }
}

TEST_P(Streams, OneByteUpdatesSendAFrameOnEveryBlockBoundaryOnly) {
  const std::uint32_t len = 2 * fam().block + 3;
  const Bytes msg = pattern(len, 0x11);
  // Init, two full blocks, the 3-byte tail and the final.
  script(1 + 2 + 1 + 1, pattern(16, 0x20));
  Contexts ctx;
  ASSERT_EQ(fam().init_fn(ctx), SUCCESS);
  for (std::uint32_t i = 0; i < len; ++i) {
    ASSERT_EQ(fam().update_fn(ctx, &msg[i], 1), SUCCESS);
    // The frame leaves with the byte that completes the block. With a block of 16, byte index 14
    // still gives 1 + 15 / 16 = 1 frame, and index 15 gives 2.
    ASSERT_EQ(sent().size(), 1 + (i + 1) / fam().block) << "after byte " << i;
  }
  vorn_dgst_t md{};
  ASSERT_EQ(fam().final_fn(ctx, &md), SUCCESS);
  expect_stream(msg, 5);
  EXPECT_EQ(u32_at(frame(3), 6), 3u);
}

TEST_P(Streams, UnevenSplitsSendTheSameFramesAsOneUpdate) {
  const std::uint32_t b = fam().block;
  // These cover a block completed by a later call, an update that starts with bytes already held,
  // an empty update in mid-stream and whole blocks followed by a tail. With b = 16, the third
  // split totals 40 bytes: two blocks and 8 left over, so 5 exchanges.
  const std::vector<std::vector<std::uint32_t>> splits = {
      {b - 1, 1}, {1, b - 1, b + 1}, {5, 2 * b, 0, 3}, {b, b, 7}};
  for (const auto &split : splits) {
    std::uint32_t len = 0;
    for (std::uint32_t n : split) len += n;
    const std::size_t exchanges = 2 + len / b + (len % b != 0 ? 1 : 0);
    SCOPED_TRACE(::testing::Message() << "split of " << split.size() << " parts, " << len);
    dev().reset();
    script(exchanges, pattern(8, 0x30));
    const Bytes msg = pattern(len, 0x7F);
    Contexts ctx;
    ASSERT_EQ(fam().init_fn(ctx), SUCCESS);
    std::uint32_t at = 0;
    for (std::uint32_t n : split) {
      ASSERT_EQ(fam().update_fn(ctx, msg.data() + at, n), SUCCESS);
      at += n;
    }
    vorn_dgst_t md{};
    ASSERT_EQ(fam().final_fn(ctx, &md), SUCCESS);
    expect_stream(msg, exchanges);
  }
}

// An update failing on its second block returns the device's status, sends
// nothing more and keeps the old count; the first block's bytes were copied.
TEST_P(Streams, FailedUpdateStopsAtThatFrame) {
  const std::uint32_t b = fam().block;
  Contexts ctx;
  // Successes for the init and the first block; the failure queued next therefore meets the second
  // block.
  ack(2);
  dev().fail(0x42);
  ASSERT_EQ(fam().init_fn(ctx), SUCCESS);
  const Bytes head = pattern(10, 0x01);
  // Ten bytes are fewer than the smallest block, 16, so this update only fills the buffer and uses
  // no reply.
  ASSERT_EQ(fam().update_fn(ctx, head.data(), 10), SUCCESS);
  const Bytes msg = pattern(3 * b, 0x90);
  EXPECT_EQ(fam().update_fn(ctx, msg.data(), 3 * b), 0x42u);
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(fam().held(ctx), 10u);
  // The first block was the 10 held bytes plus the first b - 10 of msg (6 when b is 16), and those
  // must still be in the buffer after the failure.
  EXPECT_EQ(Bytes(fam().buf(ctx) + 10, fam().buf(ctx) + b), slice(msg, 0, b - 10));
}

// A one-shot returns the first failing exchange's status and sends nothing after it.
TEST_P(Streams, OneShotStopsAtTheFirstFailure) {
  const std::uint32_t len = fam().block + 1;  // init, one block, the tail, final
  const Bytes msg = pattern(len, 0x05);
  for (std::uint32_t failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(::testing::Message() << "exchange " << failing << " fails");
    dev().reset();
    ack(failing);
    // A different status for each step, 0x80 to 0x83, shows that the returned value comes from the
    // exchange that failed.
    dev().fail(0x80 + failing);
    vorn_dgst_t md;
    std::memset(&md, 0xA5, sizeof md);
    EXPECT_EQ(fam().one_shot(&md, msg.data(), len), 0x80 + failing);
    EXPECT_EQ(sent().size(), failing + 1);
    // The fill pattern must survive in the length even when it is the final exchange that fails.
    EXPECT_EQ(md.dlen, 0xA5A5A5A5u);
  }
}

// The final reply's length byte: up to 64 fills the record, more is refused
// and leaves it untouched.
TEST_P(Streams, FinalResultLength) {
  struct Case {
    std::uint8_t reported;
    vorn_status_t status;
  };
  // The reply always carries 64 bytes while only its length byte varies, so a reported 1 must copy
  // a single byte.
  const Bytes bytes = pattern(64, 0xC0);
  for (const Case c : {Case{0, SUCCESS}, Case{1, SUCCESS}, Case{64, SUCCESS}, Case{65, E_OVERFLOW},
                       Case{255, E_OVERFLOW}}) {
    SCOPED_TRACE(::testing::Message() << "reported " << int{c.reported});
    dev().reset();
    // One success is enough: without an update nothing is held, and the final frame directly
    // follows the init.
    ack();
    result(c.reported, bytes);
    Contexts ctx;
    ASSERT_EQ(fam().init_fn(ctx), SUCCESS);
    vorn_dgst_t md;
    std::memset(&md, 0xA5, sizeof md);
    vorn_dgst_t before = md;
    EXPECT_EQ(fam().final_fn(ctx, &md), c.status);
    if (c.status == SUCCESS) {
      EXPECT_EQ(md.dlen, c.reported);
      EXPECT_EQ(Bytes(md.dgst, md.dgst + c.reported), slice(bytes, 0, c.reported));
    } else {
      EXPECT_EQ(std::memcmp(&md, &before, sizeof md), 0);
    }
  }
}

// A final whose held bytes cannot be sent does not send the final frame.
TEST_P(Streams, FailedTailSkipsTheFinalFrame) {
  Contexts ctx;
  ack();
  dev().fail(E_IO_WRITE);
  ASSERT_EQ(fam().init_fn(ctx), SUCCESS);
  const Bytes msg = pattern(3, 0x01);
  // Three bytes stay below every block size, so nothing is sent here and the queued failure waits
  // for the tail that the final call flushes.
  ASSERT_EQ(fam().update_fn(ctx, msg.data(), 3), SUCCESS);
  vorn_dgst_t md{};
  EXPECT_EQ(fam().final_fn(ctx, &md), E_IO_WRITE);
  ASSERT_EQ(sent().size(), 2u);
  expect_shape(1, fam().update);
}

// The family name becomes the suffix of the test name, so it must be unique and keep to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, Streams, ::testing::ValuesIn(kFamilies),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace hexra::engine_test
