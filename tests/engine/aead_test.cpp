// The authenticated streams (CCM, GCM, ChaCha20-Poly1305): init frames, the
// order of associated-data and payload frames, the tag at the final and the
// one-shots, frame by frame against the scripted device.
#include <cstring>
#include <ostream>
#include <string>

#include "cipher_fixture.h"

namespace hexra::engine_test {
namespace {

constexpr std::uint32_t kCipher = 0xA7;
constexpr std::uint8_t kFlagAad = 1, kFlagPayload = 0;
constexpr std::size_t kTagRoom = 16;
const Bytes kNonce = pattern(16, 0x60);
const Bytes kReplyTag = pattern(16, 0xB0);
const Bytes kCallerTag = Bytes(16, 0x7A);

struct Contexts {
  vorn_sp38c_ctx ccm;
  vorn_sp38d_ctx gcm;
  vorn_chacha_ctx poly;
};

// The frames of one AEAD. Every update carries [6] direction, [7] flag,
// [8..11] count and data from 12; every final the direction in byte 6.
struct Layout {
  const char *name;
  std::uint32_t block;
  FrameShape init, update, final_frame;
  std::uint8_t room;          // output bytes a data or final reply holds
  std::size_t reply_tag;      // where the final reply carries the tag
  std::size_t frame_tag;      // where the final frame carries the caller's tag
  bool tag_len_field;         // GCM: [7..10] u32 tag length
  bool sends_tag_on_encrypt;  // CCM and GCM copy the caller's bytes in both directions
};

constexpr Layout kCcm{.name = "Ccm",
                      .block = 16,
                      .init = {5, 6, 117, 8},
                      .update = {5, 7, 30, 25},
                      .final_frame = {5, 8, 25, 41},
                      .room = 16,
                      .reply_tag = 23,
                      .frame_tag = 7,
                      .tag_len_field = false,
                      .sends_tag_on_encrypt = true};
constexpr Layout kGcm{.name = "Gcm",
                      .block = 16,
                      .init = {5, 9, 209, 8},
                      .update = {5, 10, 30, 25},
                      .final_frame = {5, 11, 29, 41},
                      .room = 16,
                      .reply_tag = 23,
                      .frame_tag = 11,
                      .tag_len_field = true,
                      .sends_tag_on_encrypt = true};
constexpr Layout kPoly{.name = "Chacha20Poly1305",
                       .block = 64,
                       .init = {8, 3, 96, 8},
                       .update = {8, 4, 78, 73},
                       .final_frame = {8, 5, 25, 89},
                       .room = 64,
                       .reply_tag = 71,
                       .frame_tag = 7,
                       .tag_len_field = false,
                       .sends_tag_on_encrypt = false};

// A one-shot's arguments.
struct OneShotArgs {
  std::uint8_t *out;
  std::uint32_t *outlen;
  const std::uint8_t *in;
  std::uint32_t inlen;
  const std::uint8_t *aad;
  std::uint32_t aadlen;
  std::uint8_t *tag;
  std::uint32_t taglen;  // CCM and GCM
  std::uintptr_t keyaddr = addr(kKey);
};

// One AEAD in one direction. `taglen` is what CCM's init and GCM's final are
// given (ChaCha20-Poly1305's tag is always 16 bytes).
struct Aead {
  const Layout *layout;
  std::uint8_t direction;
  std::uint32_t taglen;
  vorn_status_t (*init_fn)(Contexts &);
  vorn_status_t (*update_fn)(Contexts &, std::uint8_t *, std::uint32_t *, const std::uint8_t *,
                             std::uint32_t);
  vorn_status_t (*final_fn)(Contexts &, std::uint8_t *, std::uint32_t *, std::uint8_t *);
  vorn_status_t (*one_shot)(const OneShotArgs &);
  std::uint32_t *(*phase)(Contexts &);
  std::uint32_t *(*held)(Contexts &);
};

void PrintTo(const Aead &a, std::ostream *os) {
  *os << (a.direction == 1 ? "Enc" : "Dec") << a.layout->name;
}

constexpr std::uint32_t kCcmTag = 12;  // CCM and GCM run with a tag shorter than 16
constexpr std::uint32_t kGcmTag = 12;

template <auto Init, auto Update, auto Final, auto OneShot>
Aead ccm(std::uint8_t direction) {
  return {&kCcm,
          direction,
          kCcmTag,
          [](Contexts &c) {
            return Init(&c.ccm, kCipher, 0, addr(kKey), 128, kNonce.data(), 13, 0, 0, kCcmTag);
          },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, const std::uint8_t *in,
             std::uint32_t len) { return Update(&c.ccm, o, n, in, len); },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, std::uint8_t *tag) {
            return Final(&c.ccm, o, n, tag);
          },
          [](const OneShotArgs &a) {
            return OneShot(a.out, a.outlen, a.in, a.inlen, kCipher, 0, a.keyaddr, 128,
                           kNonce.data(), 13, a.aad, a.aadlen, a.tag, a.taglen);
          },
          [](Contexts &c) { return &c.ccm.phase; },
          [](Contexts &c) { return &c.ccm.buflen; }};
}

template <auto Init, auto Update, auto Final, auto OneShot>
Aead gcm(std::uint8_t direction) {
  return {&kGcm,
          direction,
          kGcmTag,
          [](Contexts &c) { return Init(&c.gcm, kCipher, 0, addr(kKey), 128, kIv.data(), 12); },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, const std::uint8_t *in,
             std::uint32_t len) { return Update(&c.gcm, o, n, in, len); },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, std::uint8_t *tag) {
            return Final(&c.gcm, o, n, tag, kGcmTag);
          },
          [](const OneShotArgs &a) {
            return OneShot(a.out, a.outlen, a.in, a.inlen, kCipher, 0, a.keyaddr, 128, kIv.data(),
                           12, a.aad, a.aadlen, a.tag, a.taglen);
          },
          [](Contexts &c) { return &c.gcm.phase; },
          [](Contexts &c) { return &c.gcm.buflen; }};
}

vorn_chacha_params_t poly_params(std::uintptr_t keyaddr) {
  vorn_chacha_params_t p{};
  p.keytype = 0;
  p.keyaddr = keyaddr;
  p.keybits = 256;
  p.iv = kIv.data();
  p.ivlen = 12;
  return p;
}

template <auto Init, auto Update, auto Final, auto OneShot>
Aead poly(std::uint8_t direction) {
  return {&kPoly,
          direction,
          16,
          [](Contexts &c) {
            const vorn_chacha_params_t p = poly_params(addr(kKey));
            return Init(&c.poly, &p);
          },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, const std::uint8_t *in,
             std::uint32_t len) { return Update(&c.poly, o, n, in, len); },
          [](Contexts &c, std::uint8_t *o, std::uint32_t *n, std::uint8_t *tag) {
            return Final(&c.poly, o, n, tag);
          },
          [](const OneShotArgs &a) {
            const vorn_chacha_params_t p = poly_params(a.keyaddr);
            return OneShot(a.out, a.outlen, a.tag, &p, a.aad, a.aadlen, a.in, a.inlen);
          },
          [](Contexts &c) { return &c.poly.phase; },
          [](Contexts &c) { return &c.poly.buflen; }};
}

const Aead kAeads[] = {
    ccm<_vorn_enc_ccm_init, vorn_enc_ccm_update, vorn_enc_ccm_final, _vorn_enc_ccm>(1),
    ccm<_vorn_dec_ccm_init, vorn_dec_ccm_update, vorn_dec_ccm_final, _vorn_dec_ccm>(0),
    gcm<_vorn_enc_gcm_init, vorn_enc_gcm_update, vorn_enc_gcm_final, _vorn_enc_gcm>(1),
    gcm<_vorn_dec_gcm_init, vorn_dec_gcm_update, vorn_dec_gcm_final, _vorn_dec_gcm>(0),
    poly<vorn_chacha20_poly1305_enc_init, vorn_chacha20_poly1305_enc_update,
         vorn_chacha20_poly1305_enc_final, vorn_chacha20_poly1305_enc>(1),
    poly<vorn_chacha20_poly1305_dec_init, vorn_chacha20_poly1305_dec_update,
         vorn_chacha20_poly1305_dec_final, vorn_chacha20_poly1305_dec>(0),
};

// ---- Phases: which frames each call sends --------------------------------------

// A length of k whole blocks and r bytes, whatever the block size.
struct Len {
  std::uint32_t blocks, bytes;
  std::uint32_t of(std::uint32_t b) const { return blocks * b + bytes; }
};

enum class Op { kAad, kPayload, kFinal };

// A data frame: its flag and count (kBlock: one whole block).
constexpr std::uint32_t kBlock = 0xFFFFFFFFu;
struct Sent {
  std::uint8_t flag;
  std::uint32_t count;
};

struct Step {
  Op op;
  Len len;                   // associated data or payload given (a final takes none)
  std::vector<Sent> frames;  // data frames this call sends (a final adds its final frame)
  vorn_status_t status = SUCCESS;
};

struct PhaseCase {
  const char *name;
  std::vector<Step> steps;
};

const Sent kAadBlock{kFlagAad, kBlock}, kPayloadBlock{kFlagPayload, kBlock};
const Sent kOpenPayload{kFlagPayload, 0};

const PhaseCase kPhaseCases[] = {
    {"associated data only",
     {{Op::kAad, {1, 4}, {kAadBlock}}, {Op::kFinal, {}, {{kFlagAad, 4}, kOpenPayload}}}},
    {"associated data, short payload",
     {{Op::kAad, {1, 4}, {kAadBlock}},
      {Op::kPayload, {0, 8}, {{kFlagAad, 4}, kOpenPayload}},
      {Op::kFinal, {}, {{kFlagPayload, 8}}}}},
    {"associated data, long payload",
     {{Op::kAad, {1, 4}, {kAadBlock}},
      {Op::kPayload, {2, 0}, {{kFlagAad, 4}, kPayloadBlock, kPayloadBlock}},
      {Op::kFinal, {}, {}}}},
    {"associated data, payload of one block",
     {{Op::kAad, {0, 4}, {}},
      {Op::kPayload, {1, 0}, {{kFlagAad, 4}, kPayloadBlock}},
      {Op::kFinal, {}, {}}}},
    {"associated data of whole blocks, short payload",
     {{Op::kAad, {2, 0}, {kAadBlock, kAadBlock}},
      {Op::kPayload, {0, 3}, {kOpenPayload}},
      {Op::kFinal, {}, {{kFlagPayload, 3}}}}},
    {"two short payload updates open the payload phase once",
     {{Op::kAad, {0, 4}, {}},
      {Op::kPayload, {0, 3}, {{kFlagAad, 4}, kOpenPayload}},
      {Op::kPayload, {1, 0}, {kPayloadBlock}},
      {Op::kFinal, {}, {{kFlagPayload, 3}}}}},
    {"empty associated data still opens the payload phase",
     {{Op::kAad, {0, 0}, {}},
      {Op::kPayload, {0, 5}, {kOpenPayload}},
      {Op::kFinal, {}, {{kFlagPayload, 5}}}}},
    {"payload without associated data",
     {{Op::kPayload, {1, 5}, {kPayloadBlock}}, {Op::kFinal, {}, {{kFlagPayload, 5}}}}},
    {"nothing but the final", {{Op::kFinal, {}, {}}}},
    {"associated data after the payload that followed it",
     {{Op::kAad, {0, 4}, {}},
      {Op::kPayload, {0, 3}, {{kFlagAad, 4}, kOpenPayload}},
      {Op::kAad, {0, 5}, {}, E_PARAM},
      {Op::kFinal, {}, {{kFlagPayload, 3}}}}},
};

class Aeads : public EngineTest, public ::testing::WithParamInterface<Aead> {
 protected:
  const Aead &aead() const { return GetParam(); }
  const Layout &lay() const { return *GetParam().layout; }

  // Request i is an update with this flag and data.
  void expect_update(std::size_t i, std::uint8_t flag, const Bytes &data) const {
    SCOPED_TRACE(::testing::Message() << "update request " << i);
    expect_shape(i, lay().update);
    const Bytes &f = frame(i);
    EXPECT_EQ(f.at(6), aead().direction);
    EXPECT_EQ(f.at(7), flag);
    EXPECT_EQ(u32_at(f, 8), data.size());
    EXPECT_EQ(slice(f, 12, data.size()), data);
  }

  void expect_final(std::size_t i) const {
    expect_shape(i, lay().final_frame);
    EXPECT_EQ(frame(i).at(6), aead().direction);
  }

  // The final's reply: `out` and the tag the device computed.
  Bytes final_reply(const Bytes &out) const {
    return output_reply(static_cast<std::uint8_t>(out.size()), out, lay().reply_tag, kReplyTag);
  }
};

// Each step's frames in order, with the associated data and the payload each
// carried in order; output comes from payload replies only (replies to
// associated data and to the frame that opens the payload phase are ignored,
// however much they claim).
TEST_P(Aeads, PhaseOrders) {
  const std::uint32_t b = lay().block;
  for (const PhaseCase &c : kPhaseCases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    // Queue the replies of every frame, and each call's expected output.
    ack();
    std::vector<Bytes> outputs;
    std::size_t j = 0;
    for (const Step &s : c.steps) {
      Bytes out;
      for (const Sent &f : s.frames) {
        if (f.flag == kFlagAad || f.count == 0) {
          dev().reply({0xFF});
          continue;
        }
        const Bytes r = pattern(j % 2 == 0 ? 16 : 3, static_cast<std::uint8_t>(0x10 * (j + 1)));
        ++j;
        dev().reply(output_reply(static_cast<std::uint8_t>(r.size()), r));
        append(out, r);
      }
      if (s.op == Op::kFinal) {
        const Bytes r = pattern(4, 0xF0);
        dev().reply(final_reply(r));
        append(out, r);
      }
      outputs.push_back(out);
    }

    Contexts ctx;
    ASSERT_EQ(aead().init_fn(ctx), SUCCESS);
    Bytes aad_sent, payload_sent;  // what the calls were given
    std::size_t expected_frames = 1;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step &s = c.steps[k];
      SCOPED_TRACE(::testing::Message() << "step " << k);
      const std::uint32_t n = s.len.of(b);
      OutBuf out;
      Bytes tag = kCallerTag;
      vorn_status_t st = SUCCESS;
      if (s.op == Op::kAad) {
        const Bytes in = pattern(n, static_cast<std::uint8_t>(0xA0 + aad_sent.size()));
        st = aead().update_fn(ctx, nullptr, nullptr, in.data(), n);
        if (s.status == SUCCESS) append(aad_sent, in);
        out.count = 0;
      } else if (s.op == Op::kPayload) {
        const Bytes in = pattern(n, static_cast<std::uint8_t>(0x01 + payload_sent.size()));
        st = aead().update_fn(ctx, out.data(), &out.count, in.data(), n);
        append(payload_sent, in);
      } else {
        st = aead().final_fn(ctx, out.data(), &out.count, tag.data());
      }
      EXPECT_EQ(st, s.status);
      expected_frames += s.frames.size() + (s.op == Op::kFinal ? 1 : 0);
      EXPECT_EQ(sent().size(), expected_frames);
      EXPECT_EQ(out.written(), outputs[k]);
      EXPECT_TRUE(out.clean_after(outputs[k].size()));
    }

    // The frames again, in order, against the data the calls were given.
    ASSERT_EQ(sent().size(), expected_frames);
    expect_shape(0, lay().init);
    std::size_t i = 1, aad_at = 0, payload_at = 0;
    for (const Step &s : c.steps) {
      for (const Sent &f : s.frames) {
        const std::uint32_t count = f.count == kBlock ? b : f.count;
        const Bytes &from = f.flag == kFlagAad ? aad_sent : payload_sent;
        std::size_t &at = f.flag == kFlagAad ? aad_at : payload_at;
        expect_update(i++, f.flag, slice(from, at, count));
        at += count;
      }
      if (s.op == Op::kFinal) expect_final(i++);
    }
    EXPECT_EQ(aad_at, aad_sent.size());
    EXPECT_EQ(payload_at, payload_sent.size());
  }
}

// The context's phase: 1 once associated data was fed, 2 once payload
// followed it; payload alone leaves it at 0.
TEST_P(Aeads, PhaseInTheContext) {
  const Bytes in = pattern(5, 0);
  OutBuf out;
  for (const bool aad_first : {true, false}) {
    dev().reset();
    ack(3);
    Contexts ctx;
    ASSERT_EQ(aead().init_fn(ctx), SUCCESS);
    EXPECT_EQ(*aead().phase(ctx), 0u);
    if (aad_first) {
      ASSERT_EQ(aead().update_fn(ctx, nullptr, nullptr, in.data(), 5), SUCCESS);
      EXPECT_EQ(*aead().phase(ctx), 1u);
      EXPECT_EQ(*aead().held(ctx), 5u);
    }
    ASSERT_EQ(aead().update_fn(ctx, out.data(), &out.count, in.data(), 5), SUCCESS);
    EXPECT_EQ(*aead().phase(ctx), aad_first ? 2u : 0u);
    EXPECT_EQ(*aead().held(ctx), 5u);
  }
}

// The final's tag. Encryption: the tag the reply carries goes to the caller's
// buffer (CCM: the init's tag length; GCM: the final's; ChaCha20-Poly1305: 16
// bytes). CCM and GCM copy the caller's tag bytes into the frame in both
// directions, ChaCha20-Poly1305 only when decrypting. Decryption never writes
// the tag buffer.
TEST_P(Aeads, FinalTag) {
  // The init's reply leaves 0x3C in the bytes the final frame does not set.
  dev().reply(output_reply(0, Bytes(40, 0x3C)));
  dev().reply(final_reply({}));
  Contexts ctx;
  ASSERT_EQ(aead().init_fn(ctx), SUCCESS);
  Bytes tag = kCallerTag;
  tag.resize(24, 0x7B);  // behind the tag, bytes no call may write
  OutBuf out;
  ASSERT_EQ(aead().final_fn(ctx, out.data(), &out.count, tag.data()), SUCCESS);
  EXPECT_EQ(out.count, 0u);
  ASSERT_EQ(sent().size(), 2u);
  expect_final(1);
  const Bytes &f = frame(1);
  const std::uint32_t n = aead().taglen;
  const bool decrypt = aead().direction == 0;
  if (lay().tag_len_field) {
    EXPECT_EQ(u32_at(f, 7), n);
  }
  if (decrypt || lay().sends_tag_on_encrypt) {
    EXPECT_EQ(slice(f, lay().frame_tag, n), slice(kCallerTag, 0, n));
    EXPECT_EQ(slice(f, lay().frame_tag + n, kTagRoom - n), Bytes(kTagRoom - n, 0x3C));
  } else {
    EXPECT_EQ(slice(f, 7, kTagRoom), Bytes(kTagRoom, 0x3C)) << "no tag sent";
  }
  Bytes want = kCallerTag;
  want.resize(24, 0x7B);
  if (!decrypt) std::memcpy(want.data(), kReplyTag.data(), n);
  EXPECT_EQ(tag, want);
}

// A tag that does not verify is the final exchange's status; the output of
// the flushed tail before it stays written and counted.
TEST_P(Aeads, FailedFinalKeepsTheTailOutput) {
  ack();
  const Bytes tail_out = pattern(5, 0x55);
  dev().reply(output_reply(5, tail_out));
  dev().fail(0x31);
  Contexts ctx;
  ASSERT_EQ(aead().init_fn(ctx), SUCCESS);
  const Bytes in = pattern(7, 0);
  OutBuf up;
  ASSERT_EQ(aead().update_fn(ctx, up.data(), &up.count, in.data(), 7), SUCCESS);
  EXPECT_EQ(up.count, 0u);
  Bytes tag = kCallerTag;
  OutBuf out;
  EXPECT_EQ(aead().final_fn(ctx, out.data(), &out.count, tag.data()), 0x31u);
  EXPECT_EQ(out.written(), tail_out);
  EXPECT_EQ(tag, kCallerTag);
  EXPECT_EQ(sent().size(), 3u);
}

// Replies counting more output than their layout holds: E_OVERFLOW, nothing
// copied, on a payload frame and on the final (whose tag is then not copied).
TEST_P(Aeads, OverflowingReplies) {
  const auto over = static_cast<std::uint8_t>(lay().room + 1);
  const Bytes in = pattern(lay().block, 0);
  {
    SCOPED_TRACE("payload reply");
    ack();
    dev().reply(output_reply(over, pattern(over, 0x99)));
    Contexts ctx;
    ASSERT_EQ(aead().init_fn(ctx), SUCCESS);
    OutBuf out;
    EXPECT_EQ(aead().update_fn(ctx, out.data(), &out.count, in.data(), lay().block), E_OVERFLOW);
    EXPECT_EQ(out.count, 0u);
    EXPECT_TRUE(out.clean_after(0));
  }
  {
    SCOPED_TRACE("final reply");
    dev().reset();
    ack();
    dev().reply(output_reply(over, pattern(over, 0x99), lay().reply_tag + 1, kReplyTag));
    Contexts ctx;
    ASSERT_EQ(aead().init_fn(ctx), SUCCESS);
    OutBuf out;
    Bytes tag = kCallerTag;
    EXPECT_EQ(aead().final_fn(ctx, out.data(), &out.count, tag.data()), E_OVERFLOW);
    EXPECT_EQ(out.count, 0u);
    EXPECT_TRUE(out.clean_after(0));
    EXPECT_EQ(tag, kCallerTag);
  }
}

// Updates and finals refuse missing pointers and a context no init could have
// left, before any exchange.
TEST_P(Aeads, UpdateAndFinalChecks) {
  Contexts ctx;
  ack();
  ASSERT_EQ(aead().init_fn(ctx), SUCCESS);
  dev().reset();
  const Bytes in = pattern(3, 0);
  OutBuf out;
  Bytes tag = kCallerTag;
  std::uint8_t *o = out.data();
  std::uint32_t *n = &out.count;
  EXPECT_EQ(aead().update_fn(ctx, nullptr, nullptr, nullptr, 3), E_PARAM);
  EXPECT_EQ(aead().update_fn(ctx, o, n, nullptr, 3), E_PARAM);
  EXPECT_EQ(aead().update_fn(ctx, o, nullptr, in.data(), 3), E_PARAM);
  EXPECT_EQ(aead().final_fn(ctx, nullptr, n, tag.data()), E_PARAM);
  EXPECT_EQ(aead().final_fn(ctx, o, nullptr, tag.data()), E_PARAM);
  EXPECT_EQ(aead().final_fn(ctx, o, n, nullptr), E_PARAM);
  EXPECT_EQ(*aead().phase(ctx), 0u) << "a refused update changes no phase";
  *aead().held(ctx) = lay().block;
  EXPECT_EQ(aead().update_fn(ctx, nullptr, nullptr, in.data(), 1), E_PARAM);
  EXPECT_EQ(aead().update_fn(ctx, o, n, in.data(), 1), E_PARAM);
  EXPECT_EQ(aead().final_fn(ctx, o, n, tag.data()), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

// ---- One-shots -------------------------------------------------------------------

// The one-shot over associated data of a block and 4 bytes and a payload of a
// block and 8 bytes: init, associated-data block, its 4-byte tail, payload
// block (with the update's output), then at the final the 8-byte tail and the
// final frame.
class AeadOneShots : public Aeads {
 protected:
  void SetUp() override {
    Aeads::SetUp();
    aad = pattern(lay().block + 4, 0xA0);
    in = pattern(lay().block + 8, 0x01);
    tag = kCallerTag;
    args = {out.data(), &out.count,
            in.data(),  static_cast<std::uint32_t>(in.size()),
            aad.data(), static_cast<std::uint32_t>(aad.size()),
            tag.data(), aead().taglen};
  }
  // Replies to the six exchanges; the caller sees update_out then final_out.
  void script() const {
    ack();
    dev().reply({0xFF});
    dev().reply({0xFF});
    dev().reply(output_reply(static_cast<std::uint8_t>(update_out.size()), update_out));
    dev().reply(output_reply(static_cast<std::uint8_t>(tail_out.size()), tail_out));
    dev().reply(final_reply(final_out));
  }
  bool is(const Layout &l) const { return &lay() == &l; }

  Bytes aad, in, tag;
  OutBuf out;
  OneShotArgs args{};
  const Bytes update_out = pattern(7, 0x11), tail_out = pattern(3, 0x22),
              final_out = pattern(6, 0x33);
};

TEST_P(AeadOneShots, WholeRun) {
  script();
  ASSERT_EQ(aead().one_shot(args), SUCCESS);
  ASSERT_EQ(sent().size(), 6u);
  expect_shape(0, lay().init);
  expect_update(1, kFlagAad, slice(aad, 0, lay().block));
  expect_update(2, kFlagAad, slice(aad, lay().block, 4));
  expect_update(3, kFlagPayload, slice(in, 0, lay().block));
  expect_update(4, kFlagPayload, slice(in, lay().block, 8));
  expect_final(5);
  Bytes all = update_out;
  append(all, tail_out);
  append(all, final_out);
  EXPECT_EQ(out.written(), all);
  EXPECT_TRUE(out.clean_after(all.size()));
  Bytes want = kCallerTag;
  if (aead().direction == 1) std::memcpy(want.data(), kReplyTag.data(), aead().taglen);
  EXPECT_EQ(tag, want);
  if (is(kCcm)) {  // the lengths announced at init: associated data, payload, tag
    EXPECT_EQ(u32_at(frame(0), 95), aad.size());
    EXPECT_EQ(u32_at(frame(0), 103), in.size());
    EXPECT_EQ(u32_at(frame(0), 111), aead().taglen);
  }
  if (is(kGcm)) {
    EXPECT_EQ(u32_at(frame(5), 7), aead().taglen);
  }
}

// Empty associated data and an empty payload: associated data is still fed,
// so an empty payload update opens the payload phase with its empty frame.
TEST_P(AeadOneShots, EmptyInputs) {
  struct Case {
    const char *name;
    bool aad, payload;
    std::vector<Sent> frames;
  };
  const Case cases[] = {
      {"no associated data", false, true, {kPayloadBlock, {kFlagPayload, 8}}},
      {"no payload", true, false, {kAadBlock, {kFlagAad, 4}, kOpenPayload}},
      {"neither", false, false, {kOpenPayload}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    ack();
    for (std::size_t k = 0; k < c.frames.size(); ++k) dev().reply(output_reply(0, {}));
    dev().reply(final_reply(final_out));
    OneShotArgs a = args;
    if (!c.aad) {
      a.aad = nullptr;
      a.aadlen = 0;
    }
    if (!c.payload) {
      a.in = nullptr;
      a.inlen = 0;
    }
    ASSERT_EQ(aead().one_shot(a), SUCCESS);
    ASSERT_EQ(sent().size(), c.frames.size() + 2);
    for (std::size_t k = 0; k < c.frames.size(); ++k) {
      const Sent &f = c.frames[k];
      const std::uint32_t count = f.count == kBlock ? lay().block : f.count;
      const Bytes &from = f.flag == kFlagAad ? aad : in;
      const std::size_t at = f.count == kBlock || k == 0 ? 0 : lay().block;
      expect_update(k + 1, f.flag, slice(from, at, count));
    }
    expect_final(c.frames.size() + 1);
    EXPECT_EQ(out.written(), final_out);
  }
}

// Which checks come before the init exchange and which after: the exchanges
// made, the status and the output count (GCM and ChaCha20-Poly1305 set it to
// 0 first; CCM writes it only once its final has run).
TEST_P(AeadOneShots, OrderOfChecks) {
  struct Case {
    const char *name;
    void (*spoil)(OneShotArgs &);
    std::size_t ccm, gcm, poly;  // exchanges made before E_PARAM
  };
  const Case cases[] = {
      {"null key", [](OneShotArgs &a) { a.keyaddr = 0; }, 0, 0, 0},
      {"null associated data", [](OneShotArgs &a) { a.aad = nullptr; }, 1, 1, 1},
      {"null input", [](OneShotArgs &a) { a.in = nullptr; }, 2, 2, 2},
      {"null output", [](OneShotArgs &a) { a.out = nullptr; }, 2, 2, 2},
      {"null tag", [](OneShotArgs &a) { a.tag = nullptr; }, 4, 4, 4},
      {"null output count", [](OneShotArgs &a) { a.outlen = nullptr; }, 4, 0, 0},
      {"tag length 17", [](OneShotArgs &a) { a.taglen = 17; }, 0, 4, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev().reset();
    script();
    out.count = 0xA5A5A5A5u;
    OneShotArgs a = args;
    c.spoil(a);
    const std::size_t exchanges = is(kCcm) ? c.ccm : is(kGcm) ? c.gcm : c.poly;
    // ChaCha20-Poly1305 takes no tag length: that case runs through.
    const vorn_status_t want = exchanges == 6 ? SUCCESS : E_PARAM;
    EXPECT_EQ(aead().one_shot(a), want);
    EXPECT_EQ(sent().size(), exchanges);
    if (is(kCcm) || a.outlen == nullptr) {
      EXPECT_EQ(out.count, 0xA5A5A5A5u);
    } else if (exchanges == 4) {
      EXPECT_EQ(out.written(), update_out) << "the payload update's output is counted";
    } else if (want == E_PARAM) {
      EXPECT_EQ(out.count, 0u);
    }
  }
}

// Each exchange failing in turn: its status is returned and nothing follows;
// the count covers the output written before it (CCM: only once the final
// has run, so a failure before it leaves the caller's count alone).
TEST_P(AeadOneShots, StopsAtTheFirstFailure) {
  for (std::size_t failing = 0; failing < 6; ++failing) {
    SCOPED_TRACE(::testing::Message() << "exchange " << failing << " fails");
    dev().reset();
    const Bytes replies[] = {
        {}, {0xFF}, {0xFF}, output_reply(7, update_out), output_reply(3, tail_out)};
    for (std::size_t k = 0; k < failing; ++k) dev().reply(replies[k]);
    dev().fail(0x90);
    out.count = 0xA5A5A5A5u;
    std::fill(out.bytes.begin(), out.bytes.end(), 0xA5);
    tag = kCallerTag;
    args.tag = tag.data();
    EXPECT_EQ(aead().one_shot(args), 0x90u);
    EXPECT_EQ(sent().size(), failing + 1);
    Bytes written;
    if (failing > 3) append(written, update_out);
    if (failing > 4) append(written, tail_out);
    if (is(kCcm) && failing < 4) {
      EXPECT_EQ(out.count, 0xA5A5A5A5u);
    } else {
      EXPECT_EQ(out.written(), written);
    }
    EXPECT_TRUE(out.clean_after(written.size()));
    EXPECT_EQ(tag, kCallerTag);
  }
}

std::string test_name(const ::testing::TestParamInfo<Aead> &info) {
  return ::testing::PrintToString(info.param);
}
INSTANTIATE_TEST_SUITE_P(Modes, Aeads, ::testing::ValuesIn(kAeads), test_name);
INSTANTIATE_TEST_SUITE_P(Modes, AeadOneShots, ::testing::ValuesIn(kAeads), test_name);

// ---- Init frames and the limits of their arguments ----------------------------------

using AeadInits = EngineTest;

std::uint64_t u64_at(const Bytes &f, std::size_t off) {
  return u32_at(f, off) | (std::uint64_t{u32_at(f, off + 4)} << 32);
}

// The CCM init: [6] direction, [7] cipher, [8] key type, [9] slot, [10..13]
// key bits, [14..77] key bytes, [78] nonce length, [79..94] nonce, [95..102]
// and [103..110] the u64 associated-data and payload lengths, [111..114] the
// u32 tag length.
TEST_F(AeadInits, CcmInitFrame) {
  struct Case {
    const char *name;
    std::uint32_t keytype;
    std::uintptr_t keyaddr;
    std::uint32_t noncelen;
    std::uint32_t taglen;
  };
  const Case cases[] = {
      {"key in the call, 16-byte nonce", 0, addr(kKey), 16, 16},
      {"device key, 7-byte nonce", 5, 0x3A, 7, 4},
      {"no nonce, no tag", 5, 0x3A, 0, 0},
  };
  constexpr std::uint64_t kAadLen = 0x0102030405060708u, kPtLen = 0x1112131415161718u;
  for (const int dir : {1, 0}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (dir == 1 ? ", encrypt" : ", decrypt"));
      dev().reset();
      ack();
      vorn_sp38c_ctx ctx;
      std::memset(&ctx, 0x5A, sizeof ctx);
      const auto init = dir == 1 ? _vorn_enc_ccm_init : _vorn_dec_ccm_init;
      const std::uint8_t *nonce = c.noncelen != 0 ? kNonce.data() : nullptr;
      ASSERT_EQ(init(&ctx, kCipher, c.keytype, c.keyaddr, 192, nonce, c.noncelen, kAadLen, kPtLen,
                     c.taglen),
                SUCCESS);
      vorn_sp38c_ctx want{};
      want.taglen = c.taglen;
      EXPECT_EQ(std::memcmp(&ctx, &want, sizeof ctx), 0);
      ASSERT_EQ(sent().size(), 1u);
      expect_shape(0, {5, 6, 117, 8});
      const Bytes &f = frame(0);
      EXPECT_EQ(f[6], dir);
      EXPECT_EQ(f[7], kCipher);
      EXPECT_EQ(f[8], c.keytype);
      EXPECT_EQ(u32_at(f, 10), 192u);
      if (c.keytype != 0) {
        EXPECT_EQ(f[9], c.keyaddr);
        EXPECT_TRUE(not_set(f, 14, 64));
      } else {
        EXPECT_EQ(f[9], 0xEE);
        EXPECT_EQ(slice(f, 14, 24), slice(kKey, 0, 24));
        EXPECT_TRUE(not_set(f, 38, 40));
      }
      EXPECT_EQ(f[78], c.noncelen);
      EXPECT_EQ(slice(f, 79, c.noncelen), slice(kNonce, 0, c.noncelen));
      EXPECT_TRUE(not_set(f, 79 + c.noncelen, 16 - c.noncelen));
      EXPECT_EQ(u64_at(f, 95), kAadLen);
      EXPECT_EQ(u64_at(f, 103), kPtLen);
      EXPECT_EQ(u32_at(f, 111), c.taglen);
    }
  }
}

// The GCM init: [6] direction, [7] cipher, [8] key type, [9] slot, [10..13]
// key bits, [14..77] key bytes, [78] IV length, [79..206] IV.
TEST_F(AeadInits, GcmInitFrame) {
  for (const std::uint32_t ivlen : {128u, 12u, 0u}) {
    for (const int dir : {1, 0}) {
      SCOPED_TRACE(::testing::Message() << ivlen << "-byte IV" << (dir == 1 ? ", enc" : ", dec"));
      dev().reset();
      ack();
      vorn_sp38d_ctx ctx;
      std::memset(&ctx, 0x5A, sizeof ctx);
      const auto init = dir == 1 ? _vorn_enc_gcm_init : _vorn_dec_gcm_init;
      const std::uint8_t *iv = ivlen != 0 ? kIv.data() : nullptr;
      ASSERT_EQ(init(&ctx, kCipher, 0, addr(kKey), 512, iv, ivlen), SUCCESS);
      const vorn_sp38d_ctx cleared{};
      EXPECT_EQ(std::memcmp(&ctx, &cleared, sizeof ctx), 0);
      ASSERT_EQ(sent().size(), 1u);
      expect_shape(0, {5, 9, 209, 8});
      const Bytes &f = frame(0);
      EXPECT_EQ(f[6], dir);
      EXPECT_EQ(f[7], kCipher);
      EXPECT_EQ(f[8], 0);
      EXPECT_EQ(f[9], 0xEE);
      EXPECT_EQ(u32_at(f, 10), 512u);
      EXPECT_EQ(slice(f, 14, 64), slice(kKey, 0, 64));
      EXPECT_EQ(f[78], ivlen);
      EXPECT_EQ(slice(f, 79, ivlen), slice(kIv, 0, ivlen));
      EXPECT_TRUE(not_set(f, 79 + ivlen, 128 - ivlen));
    }
  }
  // A device key: its slot in byte 9, no key bytes.
  dev().reset();
  ack();
  vorn_sp38d_ctx ctx;
  ASSERT_EQ(_vorn_enc_gcm_init(&ctx, kCipher, 2, 0x44, 256, kIv.data(), 1), SUCCESS);
  EXPECT_EQ(frame(0)[8], 2);
  EXPECT_EQ(frame(0)[9], 0x44);
  EXPECT_TRUE(not_set(frame(0), 14, 64));
}

// The ChaCha20-Poly1305 init: [6] direction, [7] key type, [8] slot, [9..12]
// key bits, [13..76] key bytes, [77] IV length, [78..93] IV; `ext` has no
// place in it.
TEST_F(AeadInits, Chacha20Poly1305InitFrame) {
  for (const int dir : {1, 0}) {
    SCOPED_TRACE(dir == 1 ? "encrypt" : "decrypt");
    dev().reset();
    ack(2);
    vorn_chacha_params_t p = poly_params(addr(kKey));
    std::memset(p.ext, 0xE5, sizeof p.ext);
    vorn_chacha_ctx ctx;
    std::memset(&ctx, 0x5A, sizeof ctx);
    const auto init = dir == 1 ? vorn_chacha20_poly1305_enc_init : vorn_chacha20_poly1305_dec_init;
    ASSERT_EQ(init(&ctx, &p), SUCCESS);
    const vorn_chacha_ctx cleared{};
    EXPECT_EQ(std::memcmp(&ctx, &cleared, sizeof ctx), 0);
    expect_shape(0, {8, 3, 96, 8});
    const Bytes &f = frame(0);
    EXPECT_EQ(f[6], dir);
    EXPECT_EQ(f[7], 0);
    EXPECT_EQ(f[8], 0xEE);
    EXPECT_EQ(u32_at(f, 9), 256u);
    EXPECT_EQ(slice(f, 13, 32), slice(kKey, 0, 32));
    EXPECT_TRUE(not_set(f, 45, 32));
    EXPECT_EQ(f[77], 12);
    EXPECT_EQ(slice(f, 78, 12), slice(kIv, 0, 12));
    EXPECT_TRUE(not_set(f, 90, 4)) << "nothing of ext behind the IV";
    p.keytype = 3;
    p.keyaddr = 0x19;
    p.iv = nullptr;
    p.ivlen = 0;
    ASSERT_EQ(init(&ctx, &p), SUCCESS);
    EXPECT_EQ(frame(1)[7], 3);
    EXPECT_EQ(frame(1)[8], 0x19);
    EXPECT_EQ(frame(1)[77], 0);
  }
}

// Argument limits of the inits, all refused before any exchange: CCM nonce
// up to 16 bytes and tag up to 16, GCM IV up to 128, keys in the call up to
// 512 bits, a null pointer only with length 0.
TEST_F(AeadInits, Limits) {
  struct Case {
    const char *name;
    vorn_status_t (*call)(void);
    vorn_status_t status;
  };
  static vorn_sp38c_ctx c;
  static vorn_sp38d_ctx g;
  const Case cases[] = {
      {"ccm 16-byte nonce",
       [] { return _vorn_enc_ccm_init(&c, 1, 0, addr(kKey), 128, kNonce.data(), 16, 0, 0, 16); },
       SUCCESS},
      {"ccm 17-byte nonce",
       [] { return _vorn_enc_ccm_init(&c, 1, 0, addr(kKey), 128, kNonce.data(), 17, 0, 0, 16); },
       E_PARAM},
      {"ccm null nonce, length 7",
       [] { return _vorn_dec_ccm_init(&c, 1, 0, addr(kKey), 128, nullptr, 7, 0, 0, 16); }, E_PARAM},
      {"ccm tag length 17",
       [] { return _vorn_dec_ccm_init(&c, 1, 0, addr(kKey), 128, kNonce.data(), 8, 0, 0, 17); },
       E_PARAM},
      {"ccm 512-bit key",
       [] { return _vorn_enc_ccm_init(&c, 1, 0, addr(kKey), 512, kNonce.data(), 8, 0, 0, 8); },
       SUCCESS},
      {"ccm 513-bit key",
       [] { return _vorn_enc_ccm_init(&c, 1, 0, addr(kKey), 513, kNonce.data(), 8, 0, 0, 8); },
       E_PARAM},
      {"ccm null key", [] { return _vorn_enc_ccm_init(&c, 1, 0, 0, 128, nullptr, 0, 0, 0, 8); },
       E_PARAM},
      {"ccm null context",
       [] { return _vorn_enc_ccm_init(nullptr, 1, 3, 1, 128, nullptr, 0, 0, 0, 8); }, E_PARAM},
      {"gcm 128-byte IV",
       [] { return _vorn_enc_gcm_init(&g, 1, 0, addr(kKey), 128, kIv.data(), 128); }, SUCCESS},
      {"gcm 129-byte IV",
       [] { return _vorn_enc_gcm_init(&g, 1, 0, addr(kKey), 128, kIv.data(), 129); }, E_PARAM},
      {"gcm null IV, length 1",
       [] { return _vorn_dec_gcm_init(&g, 1, 0, addr(kKey), 128, nullptr, 1); }, E_PARAM},
      {"gcm 513-bit key",
       [] { return _vorn_dec_gcm_init(&g, 1, 0, addr(kKey), 513, kIv.data(), 12); }, E_PARAM},
      {"gcm device key, any length",
       [] { return _vorn_dec_gcm_init(&g, 1, 8, 0, 0xFFFFFFFFu, kIv.data(), 12); }, SUCCESS},
      {"gcm null context", [] { return _vorn_enc_gcm_init(nullptr, 1, 3, 1, 128, kIv.data(), 12); },
       E_PARAM},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    dev().reset();
    ack();
    EXPECT_EQ(k.call(), k.status);
    EXPECT_EQ(sent().size(), k.status == SUCCESS ? 1u : 0u);
  }
}

// GCM's final tag length: up to 16; 0 needs no tag buffer and copies none.
TEST_F(AeadInits, GcmFinalTagLength) {
  struct Case {
    std::uint32_t taglen;
    bool tag;
    vorn_status_t status;
  };
  const Case cases[] = {{16, true, SUCCESS},
                        {17, true, E_PARAM},
                        {0, false, SUCCESS},
                        {4, false, E_PARAM},
                        {0, true, SUCCESS}};
  for (const int dir : {1, 0}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "tag length " << c.taglen << (c.tag ? "" : ", no tag")
                                        << (dir == 1 ? ", enc" : ", dec"));
      dev().reset();
      ack();
      dev().reply(output_reply(0, Bytes(16, 0), 23, kReplyTag));
      vorn_sp38d_ctx ctx;
      const auto init = dir == 1 ? _vorn_enc_gcm_init : _vorn_dec_gcm_init;
      ASSERT_EQ(init(&ctx, 1, 3, 1, 128, nullptr, 0), SUCCESS);
      OutBuf out;
      Bytes tag = kCallerTag;
      const auto final_fn = dir == 1 ? vorn_enc_gcm_final : vorn_dec_gcm_final;
      EXPECT_EQ(final_fn(&ctx, out.data(), &out.count, c.tag ? tag.data() : nullptr, c.taglen),
                c.status);
      EXPECT_EQ(sent().size(), c.status == SUCCESS ? 2u : 1u);
      if (c.status != SUCCESS) continue;
      EXPECT_EQ(u32_at(frame(1), 7), c.taglen);
      Bytes want = kCallerTag;
      if (dir == 1) std::memcpy(want.data(), kReplyTag.data(), c.taglen);
      EXPECT_EQ(tag, want);
    }
  }
  // The one-shot takes tag length 0 without a tag buffer too.
  dev().reset();
  ack(2);
  dev().reply(output_reply(0, Bytes(16, 0), 23, kReplyTag));
  OutBuf out;
  EXPECT_EQ(_vorn_enc_gcm(out.data(), &out.count, nullptr, 0, 1, 3, 1, 128, nullptr, 0, nullptr, 0,
                          nullptr, 0),
            SUCCESS);
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(out.count, 0u);
}

// A CCM context's tag length above 16 could come from no init: refused.
TEST_F(AeadInits, CcmContextTagLength) {
  vorn_sp38c_ctx ctx{};
  ctx.taglen = 17;
  OutBuf out;
  Bytes tag = kCallerTag;
  EXPECT_EQ(vorn_enc_ccm_final(&ctx, out.data(), &out.count, tag.data()), E_PARAM);
  EXPECT_EQ(vorn_dec_ccm_update(&ctx, nullptr, nullptr, tag.data(), 1), E_PARAM);
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace hexra::engine_test
