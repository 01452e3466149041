// Elliptic-curve operations (feature 7): curve selection, private keys made
// on the device, public keys, validation, ECDH and ECDSA over a digest. Every
// operation is one exchange; private keys are named by key type and slot.
#include <cstring>

#include "frames.h"
#include "hexra/engine.h"
#include "send.h"

namespace hexra::engine {
namespace {

// The length checks below compare with the frame's room only. Equal sizes here make the same
// checks protect the copies into and out of the caller's records.
static_assert(kCoordRoom == sizeof(vorn_ec_point_t::x) &&
              kCoordRoom == sizeof(vorn_ecdsa_sig_t::r));
static_assert(kDigestRoom == sizeof(vorn_dgst_t::dgst));
// One room value bounds both strings in vorn_ecp_gen_sprk, so both limits must equal it.
static_assert(kEcGenSprk.room == VORN_EC_SALT_MAX && kEcGenSprk.room == VORN_EC_INFO_MAX);

// Points and signatures share one layout.
struct Coords {
  // Borrows the caller's arrays without copying them, so the record must outlive this view.
  std::uint32_t qlen;
  const std::uint8_t *x;
  const std::uint8_t *y;
};
Coords coords(const vorn_ec_point_t &p) { return {p.qlen, p.x, p.y}; }
Coords coords(const vorn_ecdsa_sig_t &s) { return {s.qlen, s.r, s.s}; }

// Callers run this before put_point, which copies qlen bytes unchecked. A qlen of 72 passes and 73
// is refused.
bool fits(const Coords &c) { return c.qlen <= kCoordRoom; }
bool fits(const vorn_dgst_t &md) { return md.dlen <= kDigestRoom; }

// Exactly qlen bytes of each coordinate; the rest of each field is not set.
void put_point(std::uint8_t *frame, const PointFields &f, const Coords &c) noexcept {
  // Coordinates keep fixed places whatever their length. In the validation frame a qlen of 32
  // fills bytes 10 to 41 and 82 to 113. A qlen of 0 sends the length alone.
  put_u32(frame, f.qlen, c.qlen);
  if (c.qlen == 0) return;
  std::memcpy(frame + f.x, c.x, c.qlen);
  std::memcpy(frame + f.y, c.y, c.qlen);
}

// A point or signature from a reply; E_OVERFLOW leaves the record untouched.
vorn_status_t read_point(const std::uint8_t *frame, const PointFields &f, std::uint32_t &qlen,
                         std::uint8_t *x, std::uint8_t *y) noexcept {
  const std::uint32_t n = get_u32(frame, f.qlen);
  // The length comes from the reply, so it is bounded before it sizes the two copies.
  if (n > kCoordRoom) return E_OVERFLOW;
  qlen = n;
  // Bytes of x and y past n keep their earlier contents, so readers of the record must go by qlen.
  if (n != 0) {
    std::memcpy(x, frame + f.x, n);
    std::memcpy(y, frame + f.y, n);
  }
  return SUCCESS;
}

// Does not check dlen itself: callers must have passed the digest through fits first.
void put_digest(std::uint8_t *frame, std::uint16_t len_at, std::uint16_t at,
                const vorn_dgst_t &md) noexcept {
  put_u32(frame, len_at, md.dlen);
  if (md.dlen != 0) std::memcpy(frame + at, md.dgst, md.dlen);
}

// Salt or info: its length byte and exactly that many bytes.
void put_string(std::uint8_t *frame, std::uint16_t len_at, std::uint16_t at, const std::uint8_t *p,
                std::uint32_t len) noexcept {
  put_u8(frame, len_at, len);
  if (len != 0) std::memcpy(frame + at, p, len);
}

// A null pointer is accepted only with length 0, where put_string copies nothing. With the 64-byte
// room used here, an accepted length also fits its one-byte field.
bool string_ok(const std::uint8_t *p, std::uint32_t len, std::uint32_t room) {
  return len <= room && (p != nullptr || len == 0);
}

// Both ECDH forms: the secret is the first point's qlen bytes of the reply.
vorn_status_t ecdh(const EcdhFrame &f, const vorn_ec_point_t *peer_e, const vorn_ec_point_t *peer_s,
                   std::uint32_t own_e_slot, std::uint32_t own_s_type, std::uint32_t own_s_slot,
                   std::uint8_t *ss) noexcept {
  if (peer_e == nullptr || !fits(coords(*peer_e))) return E_PARAM;
  // The layout decides the form. kEcdh2e leaves peer_s at offset 0, which has() reads as absent,
  // so peer_s may then be null and the own static key arguments are not sent.
  if (has(f.peer_s.qlen) && (peer_s == nullptr || !fits(coords(*peer_s)))) return E_PARAM;
  std::uint8_t *frame = begin_frame(f.frame);
  put_point(frame, f.peer_e, coords(*peer_e));
  if (has(f.peer_s.qlen)) {
    put_point(frame, f.peer_s, coords(*peer_s));
    put_u8(frame, f.own_s_type, own_s_type);
    put_u8(frame, f.own_s_slot, own_s_slot);
  }
  put_u8(frame, f.own_e_slot, own_e_slot);
  // A null ss asks the device to keep the secret out of the reply, and the call then ends with the
  // exchange's status alone.
  put_u8(frame, f.return_flag, ss != nullptr ? 1u : 0u);
  const vorn_status_t st = exchange_frame(f.frame, frame);
  if (st != SUCCESS || ss == nullptr) return st;
  // The caller's buffer must hold peer_e->qlen bytes, at most 72. That limit was checked on entry,
  // and the copy stays within the 80-byte reply: 6 + 72 + 2 for the CRC.
  if (peer_e->qlen != 0) std::memcpy(ss, frame + f.secret, peer_e->qlen);
  return SUCCESS;
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

vorn_status_t vorn_ecp_set_curve_byname(uint32_t name) {
  return send_frame(kEcSetCurve, [&](std::uint8_t *frame) { put_u8(frame, kEcCurveId, name); });
}

vorn_status_t vorn_ecp_gen_sprk(uint32_t slot, uint32_t source, const uint8_t *salt,
                                uint32_t saltlen, const uint8_t *info, uint32_t infolen,
                                uint32_t hash) {
  const EcGenSprkFrame &f = kEcGenSprk;
  // Both strings are checked before the frame is begun, so a bad argument causes no exchange.
  if (!string_ok(salt, saltlen, f.room) || !string_ok(info, infolen, f.room)) return E_PARAM;
  return send_frame(f.frame, [&](std::uint8_t *frame) {
    put_u8(frame, f.slot, slot);
    put_u8(frame, f.source, source);
    put_string(frame, f.salt_len, f.salt, salt, saltlen);
    put_string(frame, f.info_len, f.info, info, infolen);
    put_u8(frame, f.hash, hash);
  });
}

vorn_status_t vorn_ecp_gen_eprk(uint32_t slot) {
  return send_frame(kEcGenEprk, [&](std::uint8_t *frame) { put_u8(frame, kEcGenEprkSlot, slot); });
}

vorn_status_t vorn_ecp_gen_puk(vorn_ec_point_t *puk, uint32_t prktype, uint32_t prkslot) {
  if (puk == nullptr) return E_PARAM;
  const EcGenPukFrame &f = kEcGenPuk;
  std::uint8_t *frame = begin_frame(f.frame);
  put_u8(frame, f.key_type, prktype);
  put_u8(frame, f.slot, prkslot);
  const vorn_status_t st = exchange_frame(f.frame, frame);
  if (st != SUCCESS) return st;
  // This reply's point starts at byte 7, not at 6 as in the signing reply, so the offsets must
  // come from this frame's own layout.
  return read_point(frame, f.reply, puk->qlen, puk->x, puk->y);
}

// The outcome is the returned status; no field of the reply is read.
vorn_status_t vorn_ecp_validate_puk(const vorn_ec_point_t *puk, uint32_t option) {
  if (puk == nullptr || !fits(coords(*puk))) return E_PARAM;
  return send_frame(kEcValidate.frame, [&](std::uint8_t *frame) {
    put_point(frame, kEcValidate.point, coords(*puk));
    put_u8(frame, kEcValidate.option, option);
  });
}

vorn_status_t vorn_ecp_ecccdh_2e(const vorn_ec_point_t *puk, uint32_t prkslot, uint8_t *ss) {
  // The two zeros stand for the own static key and are not written, since this layout has no
  // static peer.
  return ecdh(kEcdh2e, puk, nullptr, prkslot, 0, 0, ss);
}

vorn_status_t vorn_ecp_ecccdh_2e2s(const vorn_ec_point_t *puk_e, const vorn_ec_point_t *puk_s,
                                   uint32_t prkslot_e, uint32_t prktype_s, uint32_t prkslot_s,
                                   uint8_t *ss) {
  return ecdh(kEcdh2e2s, puk_e, puk_s, prkslot_e, prktype_s, prkslot_s, ss);
}

vorn_status_t vorn_ecp_ecdsa_sign_dgst(vorn_ecdsa_sig_t *sig, const vorn_dgst_t *md,
                                       uint32_t prktype, uint32_t prkslot, const uint8_t *k) {
  if (sig == nullptr) return E_PARAM;
  // A caller-supplied k is refused, not ignored. This test precedes the digest check, so a
  // non-null k gives E_UNSUPPORT even when md is null.
  if (k != nullptr) return E_UNSUPPORT;
  if (md == nullptr || !fits(*md)) return E_PARAM;
  const EcdsaSignFrame &f = kEcdsaSign;
  std::uint8_t *frame = begin_frame(f.frame);
  put_digest(frame, f.digest_len, f.digest, *md);
  put_u8(frame, f.key_type, prktype);
  // The slot is four bytes wide here, unlike the one-byte slot of the other key operations in
  // these layouts.
  put_u32(frame, f.slot, prkslot);
  put_u8(frame, f.nonce_flag, 0);
  const vorn_status_t st = exchange_frame(f.frame, frame);
  if (st != SUCCESS) return st;
  return read_point(frame, f.reply, sig->qlen, sig->r, sig->s);
}

vorn_status_t vorn_ecp_ecdsa_verify_dgst(const vorn_ecdsa_sig_t *sig, const vorn_dgst_t *md,
                                         const vorn_ec_point_t *puk) {
  if (sig == nullptr || md == nullptr || puk == nullptr) return E_PARAM;
  // Each length sizes a copy into the request, so all three are checked before any byte is
  // written. The verification outcome comes back as the status.
  if (!fits(coords(*sig)) || !fits(*md) || !fits(coords(*puk))) return E_PARAM;
  const EcdsaVerifyFrame &f = kEcdsaVerify;
  return send_frame(f.frame, [&](std::uint8_t *frame) {
    put_point(frame, f.sig, coords(*sig));
    put_digest(frame, f.digest_len, f.digest, *md);
    put_point(frame, f.point, coords(*puk));
  });
}

}  // extern "C"
