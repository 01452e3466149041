// Elliptic-curve and RSA operations frame by frame against the scripted
// device: every field at its offset, exactly qlen (dlen) bytes of points,
// signatures and digests with the rest of their fields not set, reply points
// and signatures read back or refused, the checks made before any exchange,
// and the RSA frames whose lengths follow the modulus.
#include <cstring>

#include "cipher_fixture.h"

namespace hexra::engine_test {
namespace {

// A point or signature with qlen bytes of two recognisable coordinates.
vorn_ec_point_t point(std::uint32_t qlen, std::uint8_t x_start, std::uint8_t y_start) {
  // The whole struct is filled first, so the whole-struct memcmp checks further down compare known
  // bytes.
  vorn_ec_point_t p;
  std::memset(&p, 0x77, sizeof p);
  p.qlen = qlen;
  // All 72 bytes of both coordinates are filled whatever qlen says, so bytes copied from behind
  // qlen would show up in a frame. The counters wrap modulo 256: with y_start 0xE1, index 31 gives
  // 0x00.
  for (std::size_t i = 0; i < 72; ++i) {
    p.x[i] = static_cast<std::uint8_t>(x_start + i);
    p.y[i] = static_cast<std::uint8_t>(y_start + i);
  }
  return p;
}

// Built by copying a point's bytes, which relies on the signature having the same layout: qlen,
// then r where x lies and s where y lies. With these starts r counts up from 0x10 and s from 0x90.
vorn_ecdsa_sig_t signature(std::uint32_t qlen) {
  const vorn_ec_point_t p = point(qlen, 0x10, 0x90);
  vorn_ecdsa_sig_t s;
  std::memcpy(&s, &p, sizeof s);
  return s;
}

// dlen is stored unchecked while the 64 digest bytes are always filled, so digest(65) gives an
// over-long length for the refusal tests without writing past the array.
vorn_dgst_t digest(std::uint32_t dlen) {
  vorn_dgst_t md;
  md.dlen = dlen;
  for (std::size_t i = 0; i < 64; ++i) md.dgst[i] = static_cast<std::uint8_t>(0xC0 + i);
  return md;
}

// Copies raw struct bytes into a Bytes so that they compare directly with a frame slice; n must
// stay within the array p points into.
Bytes coordinate(const std::uint8_t *p, std::size_t n) { return Bytes(p, p + n); }

// The point layout at `at` (u32 qlen, x at at + 4, y at at + 76): qlen bytes
// of each coordinate and nothing behind them.
void expect_point(const Bytes &frame, std::size_t at, const vorn_ec_point_t &p) {
  // qlen must be at most 72 here, because 72 - qlen is unsigned and would wrap. With at = 6 and
  // qlen = 32, x fills 10 to 41, its unset rest runs from 42 to 77, y starts at 82, and the whole
  // point ends before offset 154.
  EXPECT_EQ(u32_at(frame, at), p.qlen);
  EXPECT_EQ(slice(frame, at + 4, p.qlen), coordinate(p.x, p.qlen));
  EXPECT_EQ(slice(frame, at + 76, p.qlen), coordinate(p.y, p.qlen));
  EXPECT_TRUE(not_set(frame, at + 4 + p.qlen, 72 - p.qlen));
  EXPECT_TRUE(not_set(frame, at + 76 + p.qlen, 72 - p.qlen));
}

// A reply carrying a point at frame offset `at` (u32 qlen, x at +4, y at +76).
Bytes point_reply(std::size_t at, std::uint32_t qlen, std::uint8_t fill_x, std::uint8_t fill_y) {
  // The payload starts at frame offset 6, so at - 6 zero bytes come before the point: none for at
  // = 6, one for at = 7. A smaller at would wrap. qlen is not limited here, which lets tests send
  // a length of 73.
  Bytes p(at - 6, 0);
  append(p, {static_cast<std::uint8_t>(qlen), static_cast<std::uint8_t>(qlen >> 8),
             static_cast<std::uint8_t>(qlen >> 16), static_cast<std::uint8_t>(qlen >> 24)});
  append(p, Bytes(72, fill_x));
  append(p, Bytes(72, fill_y));
  return p;
}

using EcFrames = EngineTest;

// Three calls give three frames, and their count is asserted before any of them is read. The salt
// and info fields keep their full 64 bytes whatever length is used, so the key generation frame
// stays at 141 bytes.
TEST_F(EcFrames, CurveAndPrivateKeyGeneration) {
  ack(3);
  const Bytes salt = pattern(64, 0x01), info = pattern(64, 0x41);
  ASSERT_EQ(vorn_ecp_set_curve_byname(0x203), SUCCESS);
  ASSERT_EQ(vorn_ecp_gen_sprk(14, 1, salt.data(), 5, info.data(), 64, 3), SUCCESS);
  ASSERT_EQ(vorn_ecp_gen_eprk(9), SUCCESS);
  ASSERT_EQ(sent().size(), 3u);
  expect_shape(0, {7, 0, 9, 8});
  // Just the low byte of the curve number 0x203 travels in the frame.
  EXPECT_EQ(frame(0)[6], 0x03);
  expect_shape(1, {7, 1, 141, 8});
  const Bytes &g = frame(1);
  EXPECT_EQ(g[6], 14);
  EXPECT_EQ(g[7], 1);
  EXPECT_EQ(g[8], 5);
  EXPECT_EQ(slice(g, 9, 5), slice(salt, 0, 5));
  // The salt field spans offsets 9 to 72. Five bytes are used, so the 59 from offset 14 must be
  // unset, and the info length follows at 73.
  EXPECT_TRUE(not_set(g, 14, 59));
  EXPECT_EQ(g[73], 64);
  EXPECT_EQ(slice(g, 74, 64), info);
  EXPECT_EQ(g[138], 3);
  expect_shape(2, {7, 2, 9, 8});
  EXPECT_EQ(frame(2)[6], 9);
}

// Covers both sides of the 64-byte limit for each buffer. A null pointer is accepted with length 0
// and refused with any other length tried here.
TEST_F(EcFrames, SaltAndInfoLimitsComeBeforeAnyExchange) {
  const Bytes b = pattern(65, 0);
  struct Case {
    const std::uint8_t *salt;
    std::uint32_t saltlen;
    const std::uint8_t *info;
    std::uint32_t infolen;
    vorn_status_t status;
  } cases[] = {
      {b.data(), 64, b.data(), 64, SUCCESS}, {b.data(), 65, b.data(), 0, E_PARAM},
      {b.data(), 0, b.data(), 65, E_PARAM},  {nullptr, 0, nullptr, 0, SUCCESS},
      {nullptr, 1, b.data(), 1, E_PARAM},    {b.data(), 1, nullptr, 3, E_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.saltlen << "/" << c.infolen);
    // Resetting for every case makes the count of sent frames belong to that case alone: one after
    // success, none after a refusal.
    dev().reset();
    ack();
    EXPECT_EQ(vorn_ecp_gen_sprk(1, 1, c.salt, c.saltlen, c.info, c.infolen, 3), c.status);
    EXPECT_EQ(sent().size(), c.status == SUCCESS ? 1u : 0u);
  }
}

TEST_F(EcFrames, PublicKeyIsReadBackOrRefusedWhenTooLong) {
  // The point starts at offset 7 in this reply, one byte later than in the signing reply. 7 + 148
  // bytes of point + 2 closing bytes give the expected reply length of 157.
  dev().reply(point_reply(7, 32, 0xAA, 0xBB));
  vorn_ec_point_t puk = point(0, 0, 0);
  ASSERT_EQ(vorn_ecp_gen_puk(&puk, 6, 14), SUCCESS);
  expect_shape(0, {7, 3, 10, 157});
  EXPECT_EQ(frame(0)[6], 6);
  EXPECT_EQ(frame(0)[7], 14);
  EXPECT_EQ(puk.qlen, 32u);
  EXPECT_EQ(coordinate(puk.x, 32), Bytes(32, 0xAA));
  EXPECT_EQ(coordinate(puk.y, 32), Bytes(32, 0xBB));
  EXPECT_EQ(puk.x[32], 32) << "bytes behind qlen stay as they were";

  // 73 is one more than a coordinate can hold. The reply must be refused before anything is
  // written, so the whole struct is compared, qlen included.
  dev().reply(point_reply(7, 73, 0xAA, 0xBB));
  vorn_ec_point_t untouched = point(5, 0, 0);
  const vorn_ec_point_t before = untouched;
  EXPECT_EQ(vorn_ecp_gen_puk(&untouched, 6, 14), E_OVERFLOW);
  EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
  EXPECT_EQ(vorn_ecp_gen_puk(nullptr, 6, 14), E_PARAM);
  // The overflow case did reach the device, since its length is known only from the reply; the
  // null pointer was refused without a frame. That makes two frames, not three.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(EcFrames, ValidationCarriesThePointAndTheOption) {
  ack();
  const vorn_ec_point_t p = point(66, 0x01, 0x81);
  ASSERT_EQ(vorn_ecp_validate_puk(&p, 0x102), SUCCESS);
  expect_shape(0, {7, 4, 157, 8});
  expect_point(frame(0), 6, p);
  // The option follows the 148-byte point, 6 + 148 = 154, and is cut to its low byte: 0x102
  // becomes 0x02.
  EXPECT_EQ(frame(0)[154], 0x02);

  dev().fail(0xE7);
  EXPECT_EQ(vorn_ecp_validate_puk(&p, 0), 0xE7u) << "the device's verdict comes back";
  const vorn_ec_point_t too_long = point(73, 0, 0);
  EXPECT_EQ(vorn_ecp_validate_puk(&too_long, 0), E_PARAM);
  EXPECT_EQ(vorn_ecp_validate_puk(nullptr, 0), E_PARAM);
  // The accepted call and the one the device failed each sent a frame. The over-long point and the
  // null pointer sent none.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(EcFrames, EcdhWithTwoEphemeralKeys) {
  const vorn_ec_point_t peer = point(32, 0x21, 0x61);
  Bytes secret = pattern(72, 0x30);
  dev().reply(secret);
  // The buffer is longer than the secret and prefilled with 0xA5, so any write past the 32 bytes
  // of qlen is visible. The reply itself always carries 72 bytes, hence its length of 80.
  Bytes ss(80, 0xA5);
  ASSERT_EQ(vorn_ecp_ecccdh_2e(&peer, 4, ss.data()), SUCCESS);
  expect_shape(0, {7, 5, 158, 80});
  expect_point(frame(0), 6, peer);
  EXPECT_EQ(frame(0)[154], 4);
  // This byte tells the device whether a secret is wanted: 1 with an output buffer, 0 when the
  // caller passes null.
  EXPECT_EQ(frame(0)[155], 1);
  EXPECT_EQ(slice(ss, 0, 32), slice(secret, 0, 32));
  EXPECT_EQ(slice(ss, 32, 48), Bytes(48, 0xA5)) << "exactly qlen bytes of the secret";

  dev().reply(secret);
  ASSERT_EQ(vorn_ecp_ecccdh_2e(&peer, 4, nullptr), SUCCESS);
  EXPECT_EQ(frame(1)[155], 0) << "no secret asked for";
}

TEST_F(EcFrames, EcdhWithEphemeralAndStaticKeys) {
  // The two peers have different lengths, 48 and 32, so the test can tell which one decides how
  // many secret bytes are copied out.
  const vorn_ec_point_t peer_e = point(48, 0x21, 0x61);
  const vorn_ec_point_t peer_s = point(32, 0xA1, 0xE1);
  const Bytes secret = pattern(72, 0x30);
  dev().reply(secret);
  Bytes ss(72, 0xA5);
  ASSERT_EQ(vorn_ecp_ecccdh_2e2s(&peer_e, &peer_s, 3, 6, 11, ss.data()), SUCCESS);
  expect_shape(0, {7, 6, 308, 80});
  const Bytes &f = frame(0);
  expect_point(f, 6, peer_e);
  // The second point follows the first directly, 6 + 148 = 154, and ends at 302, where the four
  // single-byte fields begin. Two closing bytes bring the frame to 308.
  expect_point(f, 154, peer_s);
  EXPECT_EQ(u32_at(f, 6), 48u);
  EXPECT_EQ(u32_at(f, 154), 32u);
  EXPECT_EQ(f[302], 3);
  EXPECT_EQ(f[303], 6);
  EXPECT_EQ(f[304], 11);
  EXPECT_EQ(f[305], 1);
  EXPECT_EQ(slice(ss, 0, 48), slice(secret, 0, 48)) << "the ephemeral point's qlen";
  EXPECT_EQ(slice(ss, 48, 24), Bytes(24, 0xA5));

  const vorn_ec_point_t too_long = point(73, 0, 0);
  EXPECT_EQ(vorn_ecp_ecccdh_2e2s(&peer_e, &too_long, 3, 6, 11, ss.data()), E_PARAM);
  EXPECT_EQ(vorn_ecp_ecccdh_2e2s(&peer_e, nullptr, 3, 6, 11, ss.data()), E_PARAM);
  EXPECT_EQ(vorn_ecp_ecccdh_2e(&too_long, 3, ss.data()), E_PARAM);
  EXPECT_EQ(sent().size(), 1u);
}

// With a 32-byte digest, offsets 10 to 41 carry it and 42 to 73 stay unset, so the fields behind
// it keep fixed places. The length of 154 does not depend on dlen.
TEST_F(EcFrames, EcdsaSignFrameAndReply) {
  dev().reply(point_reply(6, 32, 0x51, 0x52));
  const vorn_dgst_t md = digest(32);
  vorn_ecdsa_sig_t sig = signature(0);
  ASSERT_EQ(vorn_ecp_ecdsa_sign_dgst(&sig, &md, 6, 0x10E, nullptr), SUCCESS);
  expect_shape(0, {7, 7, 154, 156});
  const Bytes &f = frame(0);
  EXPECT_EQ(u32_at(f, 6), 32u);
  EXPECT_EQ(slice(f, 10, 32), coordinate(md.dgst, 32));
  EXPECT_TRUE(not_set(f, 42, 32));
  EXPECT_EQ(f[74], 6);
  // Unlike the curve number and the validation option, this value is sent as a full 32-bit field,
  // so 0x10E arrives uncut.
  EXPECT_EQ(u32_at(f, 75), 0x10Eu);
  // With a null last argument the flag is 0 and the 72-byte field behind it is left unset, though
  // it still takes its place in the frame.
  EXPECT_EQ(f[79], 0);
  EXPECT_TRUE(not_set(f, 80, 72));
  EXPECT_EQ(sig.qlen, 32u);
  EXPECT_EQ(coordinate(sig.r, 32), Bytes(32, 0x51));
  EXPECT_EQ(coordinate(sig.s, 32), Bytes(32, 0x52));
}

TEST_F(EcFrames, EcdsaSignChecksInOrderBeforeAnyExchange) {
  const vorn_dgst_t md = digest(32), long_md = digest(65);
  const std::uint8_t k[32] = {};
  vorn_ecdsa_sig_t sig = signature(0);
  // Both sig and k would be refused here, so the result shows which check runs first: E_PARAM for
  // sig wins over the E_UNSUPPORT that a non-null k gets on the next line.
  EXPECT_EQ(vorn_ecp_ecdsa_sign_dgst(nullptr, &md, 6, 1, k), E_PARAM) << "sig first";
  EXPECT_EQ(vorn_ecp_ecdsa_sign_dgst(&sig, &md, 6, 1, k), E_UNSUPPORT);
  EXPECT_EQ(vorn_ecp_ecdsa_sign_dgst(&sig, nullptr, 6, 1, nullptr), E_PARAM);
  EXPECT_EQ(vorn_ecp_ecdsa_sign_dgst(&sig, &long_md, 6, 1, nullptr), E_PARAM);
  EXPECT_TRUE(sent().empty());

  // An over-long signature can be noticed only after the exchange, and it must leave the caller's
  // struct byte for byte as it was.
  dev().reply(point_reply(6, 73, 0x51, 0x52));
  const vorn_ecdsa_sig_t before = sig;
  EXPECT_EQ(vorn_ecp_ecdsa_sign_dgst(&sig, &md, 6, 1, nullptr), E_OVERFLOW);
  EXPECT_EQ(std::memcmp(&sig, &before, sizeof sig), 0);
}

TEST_F(EcFrames, EcdsaVerifyCarriesSignatureDigestAndPoint) {
  const vorn_ecdsa_sig_t sig = signature(32);
  const vorn_dgst_t md = digest(20);
  const vorn_ec_point_t puk = point(32, 0x31, 0x71);
  ack();
  ASSERT_EQ(vorn_ecp_ecdsa_verify_dgst(&sig, &md, &puk), SUCCESS);
  expect_shape(0, {7, 8, 372, 8});
  const Bytes &f = frame(0);
  // The signature is copied into a point so that expect_point can check it, which again relies on
  // the two structs sharing one layout.
  vorn_ec_point_t as_point;
  std::memcpy(&as_point, &sig, sizeof sig);
  expect_point(f, 6, as_point);
  EXPECT_EQ(u32_at(f, 154), 20u);
  EXPECT_EQ(slice(f, 158, 20), coordinate(md.dgst, 20));
  // The digest field is 64 bytes wide, so a 20-byte digest leaves 44 unset from 178 to 221, and
  // the public key starts at 222.
  EXPECT_TRUE(not_set(f, 178, 44));
  expect_point(f, 222, puk);

  dev().fail(0xE7);
  EXPECT_EQ(vorn_ecp_ecdsa_verify_dgst(&sig, &md, &puk), 0xE7u);
  const vorn_dgst_t long_md = digest(65);
  const vorn_ecdsa_sig_t long_sig = signature(73);
  EXPECT_EQ(vorn_ecp_ecdsa_verify_dgst(&sig, &long_md, &puk), E_PARAM);
  EXPECT_EQ(vorn_ecp_ecdsa_verify_dgst(&long_sig, &md, &puk), E_PARAM);
  EXPECT_EQ(vorn_ecp_ecdsa_verify_dgst(&sig, &md, nullptr), E_PARAM);
  EXPECT_EQ(sent().size(), 2u);
}

// ---- RSA ------------------------------------------------------------------------

struct RsaSize {
  std::uint32_t type;
  // The totals follow from len: verify is 3 * len + 19, sign 3 * len + 22, sign with extra 4 * len
  // + 22, and the sign reply len + 8. For 128 that gives 403, 406, 534 and 136.
  std::size_t len, verify_total, sign_total, sign_extra_total, sign_reply;
};
const RsaSize kRsaSizes[] = {
    {0, 128, 403, 406, 534, 136},
    {1, 256, 787, 790, 1046, 264},
    {2, 384, 1171, 1174, 1558, 392},
    {3, 512, 1555, 1558, 2070, 520},
};

// Reads a little-endian 16-bit value, low byte first: 0x94 0x00 gives 148. at() throws when the
// frame is too short instead of reading past its end.
std::uint16_t u16_at(const Bytes &f, std::size_t at) {
  return static_cast<std::uint16_t>(f.at(at) | f.at(at + 1) << 8);
}

using RsaFrames = EngineTest;

// A status-0 reply frame of any length with `payload` from offset 6.
Bytes raw_reply(const Bytes &payload) {
  // Six header bytes and two closing ones surround the payload, and the total goes into the first
  // two bytes, low byte first. Bytes 3 and 4 are 7 and 10, the same pair the sign request is
  // checked for, so this reply suits signing only.
  const std::size_t total = payload.size() + 8;
  Bytes r{static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), 0xEF, 7, 10, 0};
  append(r, payload);
  append(r, {0, 0});
  return r;
}

TEST_F(RsaFrames, SignFramesForEveryTypeWithAndWithoutExtra) {
  for (const RsaSize &s : kRsaSizes) {
    for (bool with_extra : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "type " << s.type << (with_extra ? " with extra" : ""));
      dev().reset();
      const Bytes n = pattern(s.len, 0x01), d = pattern(s.len, 0x41), msg = pattern(s.len, 0x81),
                  extra = pattern(s.len, 0xC1), result = pattern(s.len, 0x11);
      dev().reply_raw(raw_reply(result));
      // Eight guard bytes behind the modulus length reveal a signature written too long.
      Bytes sig(s.len + 8, 0xA5);
      ASSERT_EQ(vorn_rsa_sign(sig.data(), s.type, n.data(), 0x10001, d.data(), msg.data(),
                              with_extra ? extra.data() : nullptr),
                SUCCESS);
      expect_shape(0, {7, 10, with_extra ? s.sign_extra_total : s.sign_total,
                       static_cast<std::uint16_t>(s.sign_reply)});
      const Bytes &f = frame(0);
      EXPECT_EQ(f[6], s.type);
      EXPECT_EQ(u32_at(f, 7), 0x10001u);
      EXPECT_EQ(f[11], with_extra ? 1 : 0);
      // The four 16-bit fields from offset 12 hold where n, d, msg and extra start, counted from
      // the start of the frame. For len = 128 they are 20, 148, 276 and 404; without extra the
      // last is 0 and the frame ends after msg.
      EXPECT_EQ(u16_at(f, 12), 20);
      EXPECT_EQ(u16_at(f, 14), 20 + s.len);
      EXPECT_EQ(u16_at(f, 16), 20 + 2 * s.len);
      EXPECT_EQ(u16_at(f, 18), with_extra ? 20 + 3 * s.len : 0);
      EXPECT_EQ(slice(f, 20, s.len), n);
      EXPECT_EQ(slice(f, 20 + s.len, s.len), d);
      EXPECT_EQ(slice(f, 20 + 2 * s.len, s.len), msg);
      if (with_extra) {
        EXPECT_EQ(slice(f, 20 + 3 * s.len, s.len), extra);
      }
      EXPECT_EQ(slice(sig, 0, s.len), result);
      EXPECT_EQ(slice(sig, s.len, 8), Bytes(8, 0xA5));
    }
  }
}

TEST_F(RsaFrames, VerifyFramesForEveryType) {
  for (const RsaSize &s : kRsaSizes) {
    SCOPED_TRACE(::testing::Message() << "type " << s.type);
    dev().reset();
    const Bytes sig = pattern(s.len, 0x01), n = pattern(s.len, 0x41), msg = pattern(s.len, 0x81);
    ack();
    ASSERT_EQ(vorn_rsa_verify(sig.data(), s.type, n.data(), 3, msg.data()), SUCCESS);
    expect_shape(0, {7, 11, s.verify_total, 8});
    const Bytes &f = frame(0);
    EXPECT_EQ(f[6], s.type);
    EXPECT_EQ(u32_at(f, 7), 3u);
    // Verification has three such offsets and no flag byte, so its data starts at 17. For len =
    // 128 the parts lie at 17, 145 and 273, and two closing bytes after 401 give 403.
    EXPECT_EQ(u16_at(f, 11), 17);
    EXPECT_EQ(u16_at(f, 13), 17 + s.len);
    EXPECT_EQ(u16_at(f, 15), 17 + 2 * s.len);
    EXPECT_EQ(slice(f, 17, s.len), sig);
    EXPECT_EQ(slice(f, 17 + s.len, s.len), n);
    EXPECT_EQ(slice(f, 17 + 2 * s.len, s.len), msg);
  }
  dev().fail(0xE7);
  const Bytes b(128, 1);
  EXPECT_EQ(vorn_rsa_verify(b.data(), 0, b.data(), 3, b.data()), 0xE7u);
}

// Types 0 to 3 exist, so 4 is the first one refused. Each remaining call makes exactly one
// required pointer null, so a dropped check would show in its own line; extra is null throughout
// because it is optional.
TEST_F(RsaFrames, ArgumentChecksBeforeAnyExchange) {
  Bytes b(512, 1), out(512);
  EXPECT_EQ(vorn_rsa_verify(b.data(), 4, b.data(), 3, b.data()), E_PARAM);
  EXPECT_EQ(vorn_rsa_verify(nullptr, 0, b.data(), 3, b.data()), E_PARAM);
  EXPECT_EQ(vorn_rsa_verify(b.data(), 0, nullptr, 3, b.data()), E_PARAM);
  EXPECT_EQ(vorn_rsa_verify(b.data(), 0, b.data(), 3, nullptr), E_PARAM);
  EXPECT_EQ(vorn_rsa_sign(out.data(), 4, b.data(), 3, b.data(), b.data(), nullptr), E_PARAM);
  EXPECT_EQ(vorn_rsa_sign(nullptr, 0, b.data(), 3, b.data(), b.data(), nullptr), E_PARAM);
  EXPECT_EQ(vorn_rsa_sign(out.data(), 0, nullptr, 3, b.data(), b.data(), nullptr), E_PARAM);
  EXPECT_EQ(vorn_rsa_sign(out.data(), 0, b.data(), 3, nullptr, b.data(), nullptr), E_PARAM);
  EXPECT_EQ(vorn_rsa_sign(out.data(), 0, b.data(), 3, b.data(), nullptr, nullptr), E_PARAM);
  EXPECT_TRUE(sent().empty());

  // Here the arguments are good and the device refuses. Its status must be returned unchanged, and
  // the output buffer, zeroed when it was created, must still be all zero.
  dev().fail(0xE1);
  EXPECT_EQ(vorn_rsa_sign(out.data(), 0, b.data(), 3, b.data(), b.data(), nullptr), 0xE1u);
  EXPECT_EQ(out, Bytes(512, 0)) << "nothing written on a refusal";
}

}  // namespace
}  // namespace hexra::engine_test
