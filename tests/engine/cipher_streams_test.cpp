// The unauthenticated cipher streams (ECB, CFB, OFB, CBC, CTR, XTS, ChaCha20):
// init frames, block buffering with the output of every reply, the one-shots
// and how failures end a call, frame by frame against the scripted device.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

#include "cipher_fixture.h"

namespace hexra::engine_test {
namespace {

constexpr std::uint32_t kCipher = 0xC3;
constexpr std::uint8_t kParam = 0x5C;
const Bytes kExt = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8};

// What an init or one-shot is given; each family passes on what its calls take.
struct Keying {
  std::uint32_t keytype = 0;
  std::uintptr_t keyaddr = addr(kKey);
  std::uint32_t keybits = 128;
  std::uint32_t keytype2 = 0;  // XTS tweak key
  std::uintptr_t keyaddr2 = addr(kKey2);
  const std::uint8_t *iv = kIv.data();
  std::uint32_t ivlen = 16;  // ChaCha20
  std::uint8_t param = kParam;
};

vorn_chacha_params_t chacha_params(const Keying &k) {
  vorn_chacha_params_t p{};
  p.keytype = k.keytype;
  p.keyaddr = k.keyaddr;
  p.keybits = k.keybits;
  p.iv = k.iv;
  p.ivlen = k.ivlen;
  std::memcpy(p.ext, kExt.data(), sizeof p.ext);
  return p;
}

struct Contexts {
  vorn_sp38a_ctx a;
  vorn_sp38e_ctx e;
  vorn_chacha_ctx c;
};

// One frame layout: its three frames and where an update and a final carry
// their fields; `room` is the output a reply holds.
struct Layout {
  std::uint32_t block;
  FrameShape init, update, final_frame;
  std::size_t update_dir, count_at, data_at, final_dir;
  std::uint8_t room;
};

constexpr Layout kSp38a{16, {5, 0, 99, 8}, {5, 1, 30, 41}, {5, 2, 10, 41}, 7, 8, 12, 7, 32};
constexpr Layout kXts{16, {5, 3, 164, 8}, {5, 4, 29, 41}, {5, 5, 9, 41}, 6, 7, 11, 6, 32};
constexpr Layout kChacha{64, {8, 0, 104, 8}, {8, 1, 78, 73}, {8, 2, 9, 73}, 7, 8, 12, 6, 64};

using InitFn = vorn_status_t (*)(Contexts &, const Keying &);
using UpdateFn = vorn_status_t (*)(Contexts &, std::uint8_t *, std::uint32_t *,
                                   const std::uint8_t *, std::uint32_t);
using FinalFn = vorn_status_t (*)(Contexts &, std::uint8_t *, std::uint32_t *);
using OneShotFn = vorn_status_t (*)(std::uint8_t *, std::uint32_t *, const std::uint8_t *,
                                    std::uint32_t, const Keying &);

// One mode in one direction.
struct Family {
  const char *name;
  const Layout *layout;
  int mode;  // byte 6 of every SP 800-38A frame; -1 for the layouts without
  std::uint8_t direction;
  InitFn init_fn;
  UpdateFn update_fn;
  FinalFn final_fn;
  OneShotFn one_shot;
  std::uint32_t (*held)(const Contexts &);
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

template <class F, class... Args>
constexpr bool takes = std::is_invocable_v<F, Args...>;

// ECB takes no IV, CFB and OFB an IV, CBC and CTR an IV and the mode parameter.
template <auto Init, auto Update, auto Final, auto OneShot>
Family sp38a(const char *name, int mode, std::uint8_t direction) {
  using Ctx = vorn_sp38a_ctx *;
  using U32 = std::uint32_t;
  using Addr = std::uintptr_t;
  using In = const std::uint8_t *;
  return {name,
          &kSp38a,
          mode,
          direction,
          [](Contexts &c, const Keying &k) -> vorn_status_t {
            if constexpr (takes<decltype(Init), Ctx, U32, U32, Addr, U32>) {
              return Init(&c.a, kCipher, k.keytype, k.keyaddr, k.keybits);
            } else if constexpr (takes<decltype(Init), Ctx, U32, U32, Addr, U32, In>) {
              return Init(&c.a, kCipher, k.keytype, k.keyaddr, k.keybits, k.iv);
            } else {
              return Init(&c.a, kCipher, k.keytype, k.keyaddr, k.keybits, k.iv, k.param);
            }
          },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, In in, std::uint32_t len) {
            return Update(&c.a, o, n, in, len);
          },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n) { return Final(&c.a, o, n); },
          [](std::uint8_t *o, std::uint32_t *n, In in, std::uint32_t len,
             const Keying &k) -> vorn_status_t {
            using Out = std::uint8_t *;
            using Count = std::uint32_t *;
            if constexpr (takes<decltype(OneShot), Out, Count, In, U32, U32, U32, Addr, U32>) {
              return OneShot(o, n, in, len, kCipher, k.keytype, k.keyaddr, k.keybits);
            } else if constexpr (takes<decltype(OneShot), Out, Count, In, U32, U32, U32, Addr, U32,
                                       In>) {
              return OneShot(o, n, in, len, kCipher, k.keytype, k.keyaddr, k.keybits, k.iv);
            } else {
              return OneShot(o, n, in, len, kCipher, k.keytype, k.keyaddr, k.keybits, k.iv,
                             k.param);
            }
          },
          [](const Contexts &c) { return c.a.buflen; }};
}

template <auto Init, auto Update, auto Final, auto OneShot>
Family xts(const char *name, std::uint8_t direction) {
  return {name,
          &kXts,
          -1,
          direction,
          [](Contexts &c, const Keying &k) {
            return Init(&c.e, kCipher, k.keytype, k.keyaddr, k.keybits, k.keytype2, k.keyaddr2,
                        k.iv, k.param);
          },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, const std::uint8_t *in,
             std::uint32_t len) { return Update(&c.e, o, n, in, len); },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n) { return Final(&c.e, o, n); },
          [](std::uint8_t *o, std::uint32_t *n, const std::uint8_t *in, std::uint32_t len,
             const Keying &k) {
            return OneShot(o, n, in, len, kCipher, k.keytype, k.keyaddr, k.keybits, k.keytype2,
                           k.keyaddr2, k.iv, k.param);
          },
          [](const Contexts &c) { return c.e.buflen; }};
}

template <auto Init, auto Update, auto Final, auto OneShot>
Family chacha(const char *name, std::uint8_t direction) {
  return {name,
          &kChacha,
          -1,
          direction,
          [](Contexts &c, const Keying &k) {
            const vorn_chacha_params_t p = chacha_params(k);
            return Init(&c.c, &p);
          },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, const std::uint8_t *in,
             std::uint32_t len) { return Update(&c.c, o, n, in, len); },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n) { return Final(&c.c, o, n); },
          [](std::uint8_t *o, std::uint32_t *n, const std::uint8_t *in, std::uint32_t len,
             const Keying &k) {
            const vorn_chacha_params_t p = chacha_params(k);
            return OneShot(o, n, &p, in, len);
          },
          [](const Contexts &c) { return c.c.buflen; }};
}

// The init, update, final and one-shot of one mode and direction.
#define CALLS(dir, mode)                                                                  \
  _vorn_##dir##_##mode##_init, vorn_##dir##_##mode##_update, vorn_##dir##_##mode##_final, \
      _vorn_##dir##_##mode

// Each with its name, and for the SP 800-38A modes the mode number (byte 6 of
// every frame), then the direction (1 encrypt, 0 decrypt).
const Family kFamilies[] = {
    sp38a<CALLS(enc, ecb)>("EncEcb", 0, 1),
    sp38a<CALLS(dec, ecb)>("DecEcb", 0, 0),
    sp38a<CALLS(enc, cfb)>("EncCfb", 1, 1),
    sp38a<CALLS(dec, cfb)>("DecCfb", 1, 0),
    sp38a<CALLS(enc, ofb)>("EncOfb", 2, 1),
    sp38a<CALLS(dec, ofb)>("DecOfb", 2, 0),
    sp38a<CALLS(enc, cbc)>("EncCbc", 3, 1),
    sp38a<CALLS(dec, cbc)>("DecCbc", 3, 0),
    sp38a<CALLS(enc, ctr)>("EncCtr", 4, 1),
    sp38a<CALLS(dec, ctr)>("DecCtr", 4, 0),
    xts<CALLS(enc, xts)>("EncXts", 1),
    xts<CALLS(dec, xts)>("DecXts", 0),
    chacha<vorn_chacha_enc_init, vorn_chacha_enc_update, vorn_chacha_enc_final, vorn_chacha_enc>(
        "EncChacha20", 1),
    chacha<vorn_chacha_dec_init, vorn_chacha_dec_update, vorn_chacha_dec_final, vorn_chacha_dec>(
        "DecChacha20", 0),
};
#undef CALLS

// The output a reply carries is the device's choice: sizes cycle through a
// full block, nothing, the most a reply holds and a few bytes.
std::uint8_t reply_size(std::size_t j, std::uint8_t room) {
  const std::uint8_t sizes[] = {16, 0, room, 5};
  return sizes[j % 4];
}
Bytes reply_bytes(std::size_t j, std::uint8_t room) {
  return pattern(reply_size(j, room), static_cast<std::uint8_t>(0x10 * (j + 1)));
}

class CipherStreams : public EngineTest, public ::testing::WithParamInterface<Family> {
 protected:
  const Family &fam() const { return GetParam(); }
  const Layout &lay() const { return *GetParam().layout; }

  // Replies to `frames` data and final frames, reply j carrying reply_bytes(j).
  void script_outputs(std::size_t frames) const {
    for (std::size_t j = 0; j < frames; ++j) {
      dev().reply(output_reply(reply_size(j, lay().room), reply_bytes(j, lay().room)));
    }
  }

  // Request i is an update of this family carrying `data`.
  void expect_update(std::size_t i, const Bytes &data) const {
    SCOPED_TRACE(::testing::Message() << "update request " << i);
    expect_shape(i, lay().update);
    const Bytes &f = frame(i);
    if (fam().mode >= 0) {
      EXPECT_EQ(f.at(6), fam().mode);
    }
    EXPECT_EQ(f.at(lay().update_dir), fam().direction);
    EXPECT_EQ(u32_at(f, lay().count_at), data.size());
    EXPECT_EQ(slice(f, lay().data_at, data.size()), data);
  }

  void expect_final(std::size_t i) const {
    SCOPED_TRACE(::testing::Message() << "final request " << i);
    expect_shape(i, lay().final_frame);
    if (fam().mode >= 0) {
      EXPECT_EQ(frame(i).at(6), fam().mode);
    }
    EXPECT_EQ(frame(i).at(lay().final_dir), fam().direction);
  }

  // The init, one frame per block of `msg` (the last possibly shorter), the final.
  void expect_stream(const Bytes &msg) const {
    const std::size_t b = lay().block;
    const std::size_t data_frames = (msg.size() + b - 1) / b;
    ASSERT_EQ(sent().size(), data_frames + 2);
    expect_shape(0, lay().init);
    for (std::size_t k = 0; k < data_frames; ++k) {
      const std::size_t n = std::min(b, msg.size() - k * b);
      expect_update(1 + k, slice(msg, k * b, n));
    }
    expect_final(data_frames + 1);
  }
};

// Input lengths around the block size, streamed (one update) and one-shot:
// full blocks go out with the update, the tail with the final; every reply's
// output is appended in order.
TEST_P(CipherStreams, LengthsAroundTheBlockSize) {
  const std::vector<std::uint32_t> lengths =
      lay().block == 16 ? std::vector<std::uint32_t>{0, 1, 15, 16, 17, 31, 32, 33}
                        : std::vector<std::uint32_t>{0, 1, 63, 64, 65, 100, 128};
  for (const std::uint32_t len : lengths) {
    for (const bool one_shot : {false, true}) {
      SCOPED_TRACE(::testing::Message() << len << " bytes" << (one_shot ? ", one-shot" : ""));
      dev().reset();
      const std::size_t full = len / lay().block;
      const std::size_t frames = full + (len % lay().block != 0 ? 1 : 0) + 1;
      ack();
      script_outputs(frames);
      Bytes from_update, from_final;
      for (std::size_t j = 0; j < frames; ++j) {
        append(j < full ? from_update : from_final, reply_bytes(j, lay().room));
      }
      const Bytes msg = pattern(len, 0x01);
      if (one_shot) {
        OutBuf out;
        ASSERT_EQ(fam().one_shot(out.data(), &out.count, msg.data(), len, Keying{}), SUCCESS);
        Bytes all = from_update;
        append(all, from_final);
        EXPECT_EQ(out.written(), all);
        EXPECT_TRUE(out.clean_after(all.size()));
      } else {
        Contexts ctx;
        ASSERT_EQ(fam().init_fn(ctx, Keying{}), SUCCESS);
        OutBuf up, fin;
        ASSERT_EQ(fam().update_fn(ctx, up.data(), &up.count, msg.data(), len), SUCCESS);
        EXPECT_EQ(sent().size(), 1 + full);
        EXPECT_EQ(fam().held(ctx), len % lay().block);
        EXPECT_EQ(up.written(), from_update);
        EXPECT_TRUE(up.clean_after(from_update.size()));
        ASSERT_EQ(fam().final_fn(ctx, fin.data(), &fin.count), SUCCESS);
        EXPECT_EQ(fin.written(), from_final);
        EXPECT_TRUE(fin.clean_after(from_final.size()));
      }
      expect_stream(msg);
    }
  }
}

// One byte at a time: a frame goes out on every block-th byte and nowhere
// else; a call without an exchange reports no output.
TEST_P(CipherStreams, OneByteUpdates) {
  const std::uint32_t len = 2 * lay().block + 3;
  const Bytes msg = pattern(len, 0x21);
  ack();
  script_outputs(4);
  Contexts ctx;
  ASSERT_EQ(fam().init_fn(ctx, Keying{}), SUCCESS);
  for (std::uint32_t i = 0; i < len; ++i) {
    OutBuf out;
    ASSERT_EQ(fam().update_fn(ctx, out.data(), &out.count, &msg[i], 1), SUCCESS);
    const std::size_t blocks = (i + 1) / lay().block;
    ASSERT_EQ(sent().size(), 1 + blocks) << "after byte " << i;
    const bool sent_now = (i + 1) % lay().block == 0;
    EXPECT_EQ(out.written(), sent_now ? reply_bytes(blocks - 1, lay().room) : Bytes{});
  }
  OutBuf out;
  ASSERT_EQ(fam().final_fn(ctx, out.data(), &out.count), SUCCESS);
  Bytes tail = reply_bytes(2, lay().room);
  append(tail, reply_bytes(3, lay().room));
  EXPECT_EQ(out.written(), tail);
  expect_stream(msg);
}

// A reply counting more output than its layout holds is E_OVERFLOW: none of
// it is copied, what earlier replies gave stays counted, nothing more is sent.
TEST_P(CipherStreams, OverflowingReplyCopiesNothing) {
  const std::uint32_t b = lay().block;
  const Bytes msg = pattern(2 * b + 1, 0x40);  // two blocks on update; tail and final frame
  const auto over = static_cast<std::uint8_t>(lay().room + 1);
  for (std::size_t failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(::testing::Message() << "data/final reply " << failing << " overflows");
    dev().reset();
    ack();
    for (std::size_t j = 0; j < 4; ++j) {
      dev().reply(j == failing ? output_reply(over, pattern(over, 0x99))
                               : output_reply(5, pattern(5, static_cast<std::uint8_t>(j << 4))));
    }
    Contexts ctx;
    ASSERT_EQ(fam().init_fn(ctx, Keying{}), SUCCESS);
    OutBuf up, fin;
    const vorn_status_t st = fam().update_fn(ctx, up.data(), &up.count, msg.data(), 2 * b + 1);
    if (failing < 2) {
      EXPECT_EQ(st, E_OVERFLOW);
      EXPECT_EQ(up.count, 5 * failing);
      EXPECT_TRUE(up.clean_after(5 * failing));
      EXPECT_EQ(sent().size(), 2 + failing);
      continue;
    }
    ASSERT_EQ(st, SUCCESS);
    EXPECT_EQ(fam().final_fn(ctx, fin.data(), &fin.count), E_OVERFLOW);
    EXPECT_EQ(fin.count, 5 * (failing - 2));
    EXPECT_TRUE(fin.clean_after(5 * (failing - 2)));
    EXPECT_EQ(sent().size(), 2 + failing);
  }
}

// A one-shot over a block and one byte (init, block, tail, final) returns the
// first failing exchange's status as is; the count covers the output before it.
TEST_P(CipherStreams, OneShotStopsAtTheFirstFailure) {
  const std::uint32_t len = lay().block + 1;
  const Bytes msg = pattern(len, 0x05);
  for (std::uint32_t failing = 0; failing < 4; ++failing) {
    SCOPED_TRACE(::testing::Message() << "exchange " << failing << " fails");
    dev().reset();
    if (failing > 0) ack();
    Bytes before;
    for (std::uint32_t j = 1; j < failing; ++j) {
      const Bytes r = pattern(3, static_cast<std::uint8_t>(0x30 * j));
      dev().reply(output_reply(3, r));
      append(before, r);
    }
    dev().fail(0x80 + failing);
    OutBuf out;
    EXPECT_EQ(fam().one_shot(out.data(), &out.count, msg.data(), len, Keying{}), 0x80 + failing);
    EXPECT_EQ(sent().size(), failing + 1);
    EXPECT_EQ(out.written(), before);
    EXPECT_TRUE(out.clean_after(before.size()));
  }
}

// The one-shot's checks: the output count and the key before any exchange,
// the output buffer and the input only after the init.
TEST_P(CipherStreams, OneShotOrderOfChecks) {
  struct Case {
    const char *name;
    Keying keying;
    bool null_out, null_in;
    std::uint32_t inlen;
    vorn_status_t status;
    std::size_t exchanges;
  };
  Keying null_key, long_key, bad_iv;
  null_key.keyaddr = 0;
  long_key.keybits = 513;
  bad_iv.ivlen = 17;  // ChaCha20 only
  std::vector<Case> cases = {
      {"null key", null_key, false, false, 4, E_PARAM, 0},
      {"513-bit key", long_key, false, false, 4, E_PARAM, 0},
      {"null out", Keying{}, true, false, 4, E_PARAM, 1},
      {"null in", Keying{}, false, true, 4, E_PARAM, 1},
      {"null out and key", null_key, true, false, 4, E_PARAM, 0},
      {"null in, no input", Keying{}, false, true, 0, SUCCESS, 2},
  };
  if (fam().layout == &kChacha) cases.push_back({"IV of 17", bad_iv, true, false, 4, E_PARAM, 0});
  const Bytes msg = pattern(4, 0x01);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    ack();
    dev().reply(output_reply(0, {}));
    OutBuf out;
    EXPECT_EQ(fam().one_shot(c.null_out ? nullptr : out.data(), &out.count,
                             c.null_in ? nullptr : msg.data(), c.inlen, c.keying),
              c.status);
    EXPECT_EQ(sent().size(), c.exchanges);
    EXPECT_EQ(out.count, 0u);
  }
  dev().reset();
  EXPECT_EQ(fam().one_shot(nullptr, nullptr, msg.data(), 4, Keying{}), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

// Updates and finals refuse missing pointers and a context no init could have
// left, before any exchange and without touching the context.
TEST_P(CipherStreams, UpdateAndFinalChecks) {
  Contexts ctx;
  ack();
  ASSERT_EQ(fam().init_fn(ctx, Keying{}), SUCCESS);
  const Bytes msg = pattern(3, 0x70);
  OutBuf out;
  ASSERT_EQ(fam().update_fn(ctx, out.data(), &out.count, msg.data(), 3), SUCCESS);
  dev().reset();
  const Contexts live = ctx;
  std::uint8_t *o = out.data();
  std::uint32_t *n = &out.count;
  EXPECT_EQ(fam().update_fn(ctx, nullptr, n, msg.data(), 3), E_PARAM);
  EXPECT_EQ(fam().update_fn(ctx, o, nullptr, msg.data(), 3), E_PARAM);
  EXPECT_EQ(fam().update_fn(ctx, o, n, nullptr, 3), E_PARAM);
  EXPECT_EQ(fam().final_fn(ctx, nullptr, n), E_PARAM);
  EXPECT_EQ(fam().final_fn(ctx, o, nullptr), E_PARAM);
  EXPECT_EQ(std::memcmp(&ctx, &live, sizeof ctx), 0);
  // An empty update without input is no call to the device.
  EXPECT_EQ(fam().update_fn(ctx, o, n, nullptr, 0), SUCCESS);
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(fam().held(ctx), 3u);
  // A held count of a whole block cannot come from an init.
  ctx.a.buflen = 16;
  ctx.e.buflen = 16;
  ctx.c.buflen = 64;
  EXPECT_EQ(fam().update_fn(ctx, o, n, msg.data(), 1), E_PARAM);
  EXPECT_EQ(fam().final_fn(ctx, o, n), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

// A key given in the call: up to 512 bits, never null; a device key is not
// checked. Refusals come before any exchange.
TEST_P(CipherStreams, KeyLimits) {
  struct Case {
    std::uint32_t keytype;
    std::uintptr_t keyaddr;
    std::uint32_t keybits;
    vorn_status_t status;
  };
  const Case cases[] = {{0, addr(kKey), 512, SUCCESS},         {0, addr(kKey), 513, E_PARAM},
                        {0, addr(kKey), 0xFFFFFFF9u, E_PARAM}, {0, 0, 128, E_PARAM},
                        {4, 0, 0xFFFFFFFFu, SUCCESS},          {4, 0x17, 513, SUCCESS}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.keytype << ", " << c.keybits << " bits");
    dev().reset();
    ack();
    Keying k;
    k.keytype = k.keytype2 = c.keytype;
    k.keyaddr = c.keyaddr;
    k.keybits = c.keybits;
    Contexts ctx;
    EXPECT_EQ(fam().init_fn(ctx, k), c.status);
    EXPECT_EQ(sent().size(), c.status == SUCCESS ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CipherStreams, ::testing::ValuesIn(kFamilies),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---- Init frames ---------------------------------------------------------------

using CipherInits = EngineTest;

// The SP 800-38A init: [6] mode, [7] direction, [8] cipher, [9] key type,
// [10] slot, [11..14] key bits, [15..78] key bytes, [79] IV flag, [80..95] IV,
// [96] mode parameter (CBC and CTR, otherwise 0).
TEST_F(CipherInits, Sp38aInitFrame) {
  struct Case {
    const char *name;
    std::uint32_t keytype;
    std::uintptr_t keyaddr;
    std::uint32_t keybits;
    bool iv;
    std::size_t key_bytes;
  };
  const Case cases[] = {
      {"256-bit key, IV", 0, addr(kKey), 256, true, 32},
      {"512-bit key, IV", 0, addr(kKey), 512, true, 64},
      {"13-bit key, no IV", 0, addr(kKey), 13, false, 2},
      {"device key, no IV", 3, 0x2B, 0xFFFFFFFFu, false, 0},
      {"device key, IV", 9, 0x1FF, 128, true, 0},
  };
  for (const Family &fam : kFamilies) {
    if (fam.layout != &kSp38a) continue;
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << fam.name << ", " << c.name);
      dev().reset();
      ack();
      Keying k;
      k.keytype = c.keytype;
      k.keyaddr = c.keyaddr;
      k.keybits = c.keybits;
      k.iv = c.iv ? kIv.data() : nullptr;
      Contexts ctx;
      std::memset(&ctx, 0x5A, sizeof ctx);
      ASSERT_EQ(fam.init_fn(ctx, k), SUCCESS);
      EXPECT_EQ(ctx.a.buflen, 0u);
      ASSERT_EQ(sent().size(), 1u);
      expect_shape(0, {5, 0, 99, 8});
      const Bytes &f = frame(0);
      EXPECT_EQ(f[6], fam.mode);
      EXPECT_EQ(f[7], fam.direction);
      EXPECT_EQ(f[8], kCipher);
      EXPECT_EQ(f[9], c.keytype);
      EXPECT_EQ(u32_at(f, 11), c.keybits);
      if (c.keytype != 0) {
        EXPECT_EQ(f[10], c.keyaddr & 0xFF);
        EXPECT_TRUE(not_set(f, 15, 64)) << "no key bytes";
      } else {
        EXPECT_EQ(f[10], 0xEE) << "no slot";
        EXPECT_EQ(slice(f, 15, c.key_bytes), slice(kKey, 0, c.key_bytes));
        EXPECT_TRUE(not_set(f, 15 + c.key_bytes, 64 - c.key_bytes));
      }
      const bool takes_iv = fam.mode != 0 && c.iv;  // ECB has none
      EXPECT_EQ(f[79], takes_iv ? 1 : 0);
      if (takes_iv) {
        EXPECT_EQ(slice(f, 80, 16), slice(kIv, 0, 16));
      } else {
        EXPECT_TRUE(not_set(f, 80, 16));
      }
      EXPECT_EQ(f[96], fam.mode == 3 || fam.mode == 4 ? kParam : 0);
    }
  }
}

// The XTS init: [6] direction, [7] cipher, [8]/[9] data-key type and slot,
// [10..73] data-key bytes, [74]/[75] tweak-key type and slot, [76..139]
// tweak-key bytes, [140..143] key bits of both, [144] tweak flag,
// [145..160] tweak, [161] mode parameter.
TEST_F(CipherInits, XtsInitFrame) {
  struct Case {
    const char *name;
    std::uint32_t type1, type2;
    std::uintptr_t addr1, addr2;
    std::uint32_t bits;
    bool tweak;
  };
  const Case cases[] = {
      {"two keys in the call, tweak", 0, 0, addr(kKey), addr(kKey2), 256, true},
      {"two 512-bit keys, no tweak", 0, 0, addr(kKey), addr(kKey2), 512, false},
      {"two device keys", 2, 5, 0x11, 0x22, 256, true},
      {"device data key, tweak key in the call", 2, 0, 0x11, addr(kKey2), 128, false},
      {"data key in the call, device tweak key", 0, 6, addr(kKey), 0x33, 128, true},
  };
  for (const int dir : {1, 0}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (dir == 1 ? ", encrypt" : ", decrypt"));
      dev().reset();
      ack();
      vorn_sp38e_ctx ctx;
      std::memset(&ctx, 0x5A, sizeof ctx);
      const std::uint8_t *tweak = c.tweak ? kIv.data() : nullptr;
      const auto init = dir == 1 ? _vorn_enc_xts_init : _vorn_dec_xts_init;
      ASSERT_EQ(init(&ctx, kCipher, c.type1, c.addr1, c.bits, c.type2, c.addr2, tweak, 0x6D),
                SUCCESS);
      EXPECT_EQ(ctx.buflen, 0u);
      ASSERT_EQ(sent().size(), 1u);
      expect_shape(0, {5, 3, 164, 8});
      const Bytes &f = frame(0);
      EXPECT_EQ(f[6], dir);
      EXPECT_EQ(f[7], kCipher);
      const std::size_t n = c.bits / 8;
      struct Key {
        std::uint32_t type;
        std::uintptr_t addr;
        const Bytes &bytes;
        std::size_t type_at;
      };
      for (const Key &key : {Key{c.type1, c.addr1, kKey, 8}, Key{c.type2, c.addr2, kKey2, 74}}) {
        SCOPED_TRACE(::testing::Message() << "key at " << key.type_at);
        EXPECT_EQ(f[key.type_at], key.type);
        if (key.type != 0) {
          EXPECT_EQ(f[key.type_at + 1], key.addr);
          EXPECT_TRUE(not_set(f, key.type_at + 2, 64));
        } else {
          EXPECT_EQ(f[key.type_at + 1], 0xEE);
          EXPECT_EQ(slice(f, key.type_at + 2, n), slice(key.bytes, 0, n));
          EXPECT_TRUE(not_set(f, key.type_at + 2 + n, 64 - n));
        }
      }
      EXPECT_EQ(u32_at(f, 140), c.bits);
      EXPECT_EQ(f[144], c.tweak ? 1 : 0);
      if (c.tweak) {
        EXPECT_EQ(slice(f, 145, 16), slice(kIv, 0, 16));
      } else {
        EXPECT_TRUE(not_set(f, 145, 16));
      }
      EXPECT_EQ(f[161], 0x6D);
    }
  }
}

// Each XTS key is checked on its own (they share one length), before any exchange.
TEST_F(CipherInits, XtsChecksBothKeys) {
  vorn_sp38e_ctx ctx;
  OutBuf out;
  const Bytes msg = pattern(4, 0);
  EXPECT_EQ(_vorn_enc_xts_init(&ctx, 1, 5, 0x11, 128, 0, 0, nullptr, 0), E_PARAM);
  EXPECT_EQ(_vorn_dec_xts_init(&ctx, 1, 0, 0, 128, 5, 0x11, nullptr, 0), E_PARAM);
  EXPECT_EQ(_vorn_enc_xts_init(&ctx, 1, 5, 0x11, 520, 0, addr(kKey2), nullptr, 0), E_PARAM);
  EXPECT_EQ(_vorn_enc_xts(out.data(), &out.count, msg.data(), 4, 1, 5, 0x11, 128, 0, 0, nullptr, 0),
            E_PARAM);
  EXPECT_EQ(out.count, 0u);
  EXPECT_EQ(_vorn_dec_xts_init(nullptr, 1, 0, addr(kKey), 128, 0, addr(kKey2), nullptr, 0),
            E_PARAM);
  EXPECT_TRUE(sent().empty());
}

// The ChaCha20 init: [6] direction, [7] key type, [8] slot, [9..12] key bits,
// [13..76] key bytes, [77] IV length, [78..93] IV, [94..101] the `ext` bytes
// unchanged.
TEST_F(CipherInits, ChachaInitFrame) {
  struct Case {
    const char *name;
    std::uint32_t keytype;
    std::uintptr_t keyaddr;
    const std::uint8_t *iv;
    std::uint32_t ivlen;
  };
  const Case cases[] = {
      {"key in the call, 16-byte IV", 0, addr(kKey), kIv.data(), 16},
      {"key in the call, 12-byte IV", 0, addr(kKey), kIv.data(), 12},
      {"device key, no IV", 7, 0x42, nullptr, 0},
      {"IV pointer with length 0", 7, 0x42, kIv.data(), 0},
  };
  for (const int dir : {1, 0}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (dir == 1 ? ", encrypt" : ", decrypt"));
      dev().reset();
      ack();
      vorn_chacha_params_t p{};
      p.keytype = c.keytype;
      p.keyaddr = c.keyaddr;
      p.keybits = 256;
      p.iv = c.iv;
      p.ivlen = c.ivlen;
      std::memcpy(p.ext, kExt.data(), 8);
      vorn_chacha_ctx ctx;
      std::memset(&ctx, 0x5A, sizeof ctx);
      ASSERT_EQ((dir == 1 ? vorn_chacha_enc_init : vorn_chacha_dec_init)(&ctx, &p), SUCCESS);
      const vorn_chacha_ctx cleared{};
      EXPECT_EQ(std::memcmp(&ctx, &cleared, sizeof ctx), 0);
      ASSERT_EQ(sent().size(), 1u);
      expect_shape(0, {8, 0, 104, 8});
      const Bytes &f = frame(0);
      EXPECT_EQ(f[6], dir);
      EXPECT_EQ(f[7], c.keytype);
      EXPECT_EQ(u32_at(f, 9), 256u);
      if (c.keytype != 0) {
        EXPECT_EQ(f[8], c.keyaddr);
        EXPECT_TRUE(not_set(f, 13, 64));
      } else {
        EXPECT_EQ(f[8], 0xEE);
        EXPECT_EQ(slice(f, 13, 32), slice(kKey, 0, 32));
        EXPECT_TRUE(not_set(f, 45, 32));
      }
      EXPECT_EQ(f[77], c.ivlen);
      EXPECT_EQ(slice(f, 78, c.ivlen), slice(kIv, 0, c.ivlen));
      EXPECT_TRUE(not_set(f, 78 + c.ivlen, 16 - c.ivlen));
      EXPECT_EQ(slice(f, 94, 8), kExt);
    }
  }
}

// The parameter record: IV length up to 16 with an IV, 0 without one.
TEST_F(CipherInits, ChachaParameterChecks) {
  struct Case {
    const std::uint8_t *iv;
    std::uint32_t ivlen;
    vorn_status_t status;
  };
  const Case cases[] = {{kIv.data(), 16, SUCCESS},
                        {kIv.data(), 17, E_PARAM},
                        {nullptr, 0, SUCCESS},
                        {nullptr, 3, E_PARAM}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.iv ? "IV" : "no IV") << ", length " << c.ivlen);
    dev().reset();
    ack(2);
    vorn_chacha_params_t p{};
    p.keytype = 1;
    p.iv = c.iv;
    p.ivlen = c.ivlen;
    vorn_chacha_ctx ctx;
    EXPECT_EQ(vorn_chacha_enc_init(&ctx, &p), c.status);
    EXPECT_EQ(vorn_chacha20_poly1305_dec_init(&ctx, &p), c.status);
    EXPECT_EQ(sent().size(), c.status == SUCCESS ? 2u : 0u);
  }
  vorn_chacha_ctx ctx;
  vorn_chacha_params_t p{};
  p.keytype = 1;
  EXPECT_EQ(vorn_chacha_dec_init(&ctx, nullptr), E_PARAM);
  EXPECT_EQ(vorn_chacha_dec_init(nullptr, &p), E_PARAM);
  EXPECT_EQ(vorn_chacha20_poly1305_enc_init(&ctx, nullptr), E_PARAM);
  EXPECT_EQ(vorn_chacha20_poly1305_enc_init(nullptr, &p), E_PARAM);
  OutBuf out;
  EXPECT_EQ(vorn_chacha_enc(out.data(), &out.count, nullptr, nullptr, 0), E_PARAM);
  EXPECT_EQ(out.count, 0u);
  EXPECT_TRUE(sent().empty());
}

// A ChaCha20 update leaves byte 6 as the buffer held it and carries the
// direction in byte 7; its final has the direction in byte 6.
TEST_F(CipherInits, ChachaUpdateLeavesByteSixAlone) {
  vorn_chacha_params_t p{};
  p.keytype = 1;
  vorn_chacha_ctx ctx;
  dev().reply({0x77});  // the init's reply leaves 0x77 in byte 6
  dev().reply(output_reply(0, {}));
  dev().reply(output_reply(0, {}));
  ASSERT_EQ(vorn_chacha_dec_init(&ctx, &p), SUCCESS);
  const Bytes msg = pattern(64, 0);
  OutBuf out;
  ASSERT_EQ(vorn_chacha_dec_update(&ctx, out.data(), &out.count, msg.data(), 64), SUCCESS);
  ASSERT_EQ(vorn_chacha_dec_final(&ctx, out.data(), &out.count), SUCCESS);
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(frame(1)[6], 0x77);
  EXPECT_EQ(frame(1)[7], 0);
  EXPECT_EQ(frame(2)[6], 0);
}

// Heap contexts of every cipher family carry a stream (ASan checks their
// size); freeing null is harmless.
TEST_F(CipherInits, HeapContexts) {
  vorn_sp38a_ctx *a = vorn_sp38a_ctx_new();
  vorn_sp38c_ctx *c = vorn_sp38c_ctx_new();
  vorn_sp38d_ctx *d = vorn_sp38d_ctx_new();
  vorn_sp38e_ctx *e = vorn_sp38e_ctx_new();
  vorn_chacha_ctx *h = vorn_chacha_ctx_new();
  ASSERT_TRUE(a != nullptr && c != nullptr && d != nullptr && e != nullptr && h != nullptr);
  for (int i = 0; i < 5; ++i) {
    ack();
    dev().reply(output_reply(0, {}));
    dev().reply(output_reply(0, {}));
  }
  const Bytes in = pattern(20, 0);
  OutBuf out;
  Bytes tag(16, 0);
  vorn_chacha_params_t p{};
  p.keytype = 1;
  EXPECT_EQ(_vorn_enc_cbc_init(a, 1, 2, 3, 128, nullptr, 0), SUCCESS);
  EXPECT_EQ(vorn_enc_cbc_final(a, out.data(), &out.count), SUCCESS);
  EXPECT_EQ(_vorn_dec_ccm_init(c, 1, 2, 3, 128, nullptr, 0, 20, 0, 16), SUCCESS);
  EXPECT_EQ(vorn_dec_ccm_update(c, nullptr, nullptr, in.data(), 20), SUCCESS);
  EXPECT_EQ(_vorn_enc_gcm_init(d, 1, 2, 3, 128, nullptr, 0), SUCCESS);
  EXPECT_EQ(vorn_enc_gcm_final(d, out.data(), &out.count, tag.data(), 16), SUCCESS);
  EXPECT_EQ(_vorn_enc_xts_init(e, 1, 2, 3, 128, 2, 4, nullptr, 0), SUCCESS);
  EXPECT_EQ(vorn_enc_xts_update(e, out.data(), &out.count, in.data(), 20), SUCCESS);
  EXPECT_EQ(vorn_chacha20_poly1305_enc_init(h, &p), SUCCESS);
  EXPECT_EQ(vorn_chacha20_poly1305_enc_update(h, nullptr, nullptr, in.data(), 20), SUCCESS);
  EXPECT_EQ(h->buflen, 20u);
  EXPECT_EQ(sent().size(), 9u);
  EXPECT_EQ(vorn_sp38a_ctx_free(a), SUCCESS);
  EXPECT_EQ(vorn_sp38c_ctx_free(c), SUCCESS);
  EXPECT_EQ(vorn_sp38d_ctx_free(d), SUCCESS);
  EXPECT_EQ(vorn_sp38e_ctx_free(e), SUCCESS);
  EXPECT_EQ(vorn_chacha_ctx_free(h), SUCCESS);
  EXPECT_EQ(vorn_sp38a_ctx_free(nullptr), SUCCESS);
  EXPECT_EQ(vorn_sp38c_ctx_free(nullptr), SUCCESS);
  EXPECT_EQ(vorn_sp38d_ctx_free(nullptr), SUCCESS);
  EXPECT_EQ(vorn_sp38e_ctx_free(nullptr), SUCCESS);
  EXPECT_EQ(vorn_chacha_ctx_free(nullptr), SUCCESS);
}

}  // namespace
}  // namespace hexra::engine_test
