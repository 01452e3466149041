// The public-key engine, feature 7: elliptic-curve keys, ECDH and ECDSA on
// the current curve, and raw RSA.
//   sub  request (offsets from the frame start)                       total  reply
//   0    set curve: [6] curve id                                         9   8
//   1    static key from the seed: [6] slot; [7] source; [8] salt
//        length; [9..72] salt; [73] info length; [74..137] info;
//        [138] hash id                                                 141   8
//   2    ephemeral key: [6] slot                                         9   8
//   3    public key: [6] key type; [7] slot                             10 157
//   4    validate a point: [6..9] qlen; [10..81] x; [82..153] y;
//        [154] option                                                  157   8
//   5    ECDH, two ephemeral keys: point as 4; [154] own slot (type 5);
//        [155] return flag                                             158  80
//   6    ECDH, ephemeral and static: point e [6..153], point s
//        [154..301]; [302] own slot (type 5); [303] own static key type;
//        [304] slot; [305] return flag                                 308  80
//   7    ECDSA sign: [6..9] digest length; [10..73] digest; [74] key
//        type; [75..78] u32 slot; [79] caller nonce flag               154 156
//   8    ECDSA verify: signature as a point [6..153]; [154..157] digest
//        length; [158..221] digest; point [222..369]                   372   8
//   10   RSA sign: [6] RSA type; [7..10] u32 e; [11] extra flag;
//        [12..19] u16 offsets of n, d, msg, extra             22 + 3L or 4L  L + 8
//   11   RSA verify: [6] RSA type; [7..10] u32 e; [11..16] u16 offsets
//        of sig, n, msg                                           19 + 3L   8
// Points, scalars, digests and RSA operands are big-endian byte strings.
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include "features/engine/common.h"
#include "features/engine/ec.h"
#include "features/engine/key_slots.h"
#include "features/features.h"
#include "sim_status.h"

namespace hexra::sim {

namespace {

using namespace engine;

// Computes elliptic-curve operations and raw RSA with OpenSSL for one device feature.
// handle_pubkey hands a request to dispatch_engine with kCommands; the chosen handler reads its
// operands at offsets in the frame and returns the reply body, empty when success is the whole
// answer. The EC handlers share the curve id in EcState and the key slots, so the curve has to be
// set before keys are generated, and a stored key whose length does not fit the current curve is
// refused. Bad input leaves as a Refusal with a status, an unexpected OpenSSL failure as a
// runtime_error. The RSA handlers take their keys from the request and use no stored state.
constexpr std::uint8_t kFeaturePubkey = 7;
// The room is the same for every curve, so offsets never move. The widest curve, P-521, fills 66
// of the 72 bytes.
constexpr std::size_t kCoordRoom = 72;
constexpr std::size_t kPointSize = 4 + 2 * kCoordRoom;  // qlen, x, y
constexpr std::size_t kDigestRoom = 64;
constexpr std::size_t kSaltRoom = 64;
constexpr std::uint8_t kSourceSeed = 1;
constexpr std::size_t kSeedSize = 32;
constexpr const char *kSeedFile = "device.state";
constexpr std::uint8_t kValidateFull = 0;
constexpr std::size_t kRsaTypes = 4;

// qlen is the byte length of a coordinate, a scalar and each signature half: 521 bits need 66
// bytes, as 65 hold only 520. The name goes to OpenSSL as the group name. Group and current_curve
// hand out references to these entries, which is sound because the table is static.
constexpr Curve kCurves[] = {
    {0, NID_X9_62_prime256v1, "P-256", 32},
    {1, NID_secp384r1, "P-384", 48},
    {2, NID_secp521r1, "P-521", 66},
    {3, NID_secp256k1, "secp256k1", 32},
};

// A fresh state selects id 0, so P-256 is in force until set_curve runs.
struct EcState {
  std::uint8_t curve = 0;
};

// Digests of the HKDF of the static keys: the hash identifiers 2 to 8.
constexpr std::array<const char *, 9> kHkdfDigests = {
    nullptr, nullptr, "SHA224", "SHA256", "SHA384", "SHA512", "SHA512-224", "SHA512-256", "SM3",
};

// ---- OpenSSL objects --------------------------------------------------------

struct BnFree {
  // Wipes the number before freeing it, because the same Bn type carries private scalars and
  // public values.
  void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
struct GroupFree {
  void operator()(EC_GROUP *group) const { EC_GROUP_free(group); }
};
struct PointFree {
  void operator()(EC_POINT *point) const { EC_POINT_free(point); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct PkeyFree {
  void operator()(EVP_PKEY *pkey) const { EVP_PKEY_free(pkey); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct SigFree {
  void operator()(ECDSA_SIG *sig) const { ECDSA_SIG_free(sig); }
};
struct KdfFree {
  void operator()(EVP_KDF *kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX *ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD *bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};

// Reports a failure inside OpenSSL, kept apart from Refusal, which answers for the content of a
// request.
[[noreturn]] void fail(const char *what) { throw std::runtime_error(what); }

Bn new_bn() {
  // The number comes from OpenSSL's secure heap if the process has set one up, and from ordinary
  // memory otherwise.
  Bn bn(BN_secure_new());
  if (!bn) {
    fail("BN_secure_new failed");
  }
  return bn;
}

Bn to_bn(std::span<const std::uint8_t> bytes) {
  Bn bn = new_bn();
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr) {
    fail("BN_bin2bn failed");
  }
  return bn;
}

Bytes to_bytes(const BIGNUM *bn, std::size_t size) {
  Bytes out(size);
  // Pads with zeros on the left, so the value 1 in 32 bytes becomes 31 zero bytes and 0x01. A
  // value too large for the size makes the call return -1 instead of being cut short.
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(size)) < 0) {
    fail("BN_bn2binpad failed");
  }
  return out;
}

// A curve's group with the BN context its arithmetic uses.
struct Group {
  // Keeps a reference to the curve, not a copy, so the curve must outlive the group.
  explicit Group(const Curve &curve_) : curve(curve_) {
    group.reset(EC_GROUP_new_by_curve_name(curve.nid));
    ctx.reset(BN_CTX_new());
    if (!group || !ctx) {
      fail("no such curve in this OpenSSL");
    }
  }
  // The returned number still belongs to the group, so callers that need the order less one
  // duplicate it first.
  const BIGNUM *order() const { return EC_GROUP_get0_order(group.get()); }

  const Curve &curve;
  std::unique_ptr<EC_GROUP, GroupFree> group;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx;
};

// ---- curves and keys ---------------------------------------------------------

Bn private_scalar(const Group &g, std::span<const std::uint8_t> key) {
  if (key.size() != g.curve.qlen) {
    throw Refusal{st::kBadLength};
  }
  Bn d = to_bn(key);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), g.order()) >= 0) {
    throw Refusal{st::kBadValue};
  }
  return d;
}

// The private key of an EC key type's slot, checked against the current curve.
SecretBytes private_key(FeatureContext &context, std::uint8_t type, std::size_t slot) {
  // Only the two EC key types are let through, even if the slot store knows others. Length and
  // range are not looked at here; callers pass the result to private_scalar for that.
  if ((type != kKeyTypeEphemeral && type != kKeyTypeStatic) || !key_slot_exists(type, slot)) {
    throw Refusal{st::kUnknownId};
  }
  std::optional<Bytes> key = read_key_slot(context.state, type, slot);
  if (!key) {
    throw Refusal{st::kEmptySlot};
  }
  SecretBytes secret(*key);
  // SecretBytes was built from this plain buffer, so the buffer is wiped as soon as it is no
  // longer needed.
  OPENSSL_cleanse(key->data(), key->size());
  return secret;
}

Point public_point(const Group &g, const BIGNUM *d) {
  Point q(EC_POINT_new(g.group.get()));
  // In EC_POINT_mul the scalar in this position multiplies the curve's generator; with no second
  // point the result is d * G.
  if (!q || EC_POINT_mul(g.group.get(), q.get(), d, nullptr, nullptr, g.ctx.get()) != 1) {
    fail("EC_POINT_mul failed");
  }
  return q;
}

// x and y of a point, qlen bytes each.
std::pair<Bytes, Bytes> coordinates(const Group &g, const EC_POINT *point) {
  Bn x = new_bn();
  Bn y = new_bn();
  if (EC_POINT_get_affine_coordinates(g.group.get(), point, x.get(), y.get(), g.ctx.get()) != 1) {
    fail("EC_POINT_get_affine_coordinates failed");
  }
  return {to_bytes(x.get(), g.curve.qlen), to_bytes(y.get(), g.curve.qlen)};
}

// The point of a frame (u32 qlen, x, y): qlen must be the curve's
// (kBadLength); the point must be valid (kBadValue): coordinates below p, on
// the curve, not the point at infinity.
Point read_point(const Group &g, const Fields &fields, std::size_t at) {
  if (fields.u32(at) != g.curve.qlen) {
    throw Refusal{st::kBadLength};
  }
  // Only the first qlen bytes of each 72-byte room are read. For P-256 with the point at 6, x is
  // bytes 10 to 41 and y is bytes 82 to 113.
  Bn x = to_bn(fields.bytes(at + 4, g.curve.qlen));
  Bn y = to_bn(fields.bytes(at + 4 + kCoordRoom, g.curve.qlen));
  Bn p = new_bn();
  if (EC_GROUP_get_curve(g.group.get(), p.get(), nullptr, nullptr, g.ctx.get()) != 1) {
    fail("EC_GROUP_get_curve failed");
  }
  Point point(EC_POINT_new(g.group.get()));
  if (!point) {
    fail("EC_POINT_new failed");
  }
  // The comparison with p comes first because x + p names the same field element as x; requiring x
  // < p leaves one accepted encoding per point. The later tests run only once the coordinates are
  // in range.
  if (BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0 ||
      EC_POINT_set_affine_coordinates(g.group.get(), point.get(), x.get(), y.get(), g.ctx.get()) !=
          1 ||
      EC_POINT_is_on_curve(g.group.get(), point.get(), g.ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(g.group.get(), point.get()) == 1) {
    throw Refusal{st::kBadValue};
  }
  return point;
}

// Builds the standard uncompressed encoding: 0x04, x, y, so 1 + 2 * qlen bytes, which is 65 for
// P-256 and 133 for P-521.
Bytes uncompressed(const Group &g, const EC_POINT *point) {
  auto [x, y] = coordinates(g, point);
  Bytes out{0x04};
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

// An EVP key of the curve: the key pair of d, or the public key alone.
Pkey evp_key(const Group &g, const BIGNUM *d, const EC_POINT *q) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps a pointer to these bytes until OSSL_PARAM_BLD_to_param copies them, so pub
  // must stay alive up to that call.
  Bytes pub = uncompressed(g, q);
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, g.curve.name, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1 ||
      (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)) {
    fail("EC key parameters failed");
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY *pkey = nullptr;
  // The selection must match what was pushed: a key pair when d is given, otherwise the public key
  // alone, which is enough for verifying.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    fail("EC key from parameters failed");
  }
  return Pkey(pkey);
}

EcState &ec_state(const StateStore &store) { return device_local<EcState>(store); }

// ---- commands ------------------------------------------------------------------

Bytes set_curve(FeatureContext &context, const Fields &fields) {
  std::uint8_t id = fields.u8(6);
  for (const Curve &curve : kCurves) {
    if (curve.id == id) {
      // Only ids found in the table are stored, which is what lets current_curve treat an unknown
      // id as a program error. Stored keys are left as they are.
      ec_state(context.state).curve = id;
      return {};
    }
  }
  throw Refusal{st::kUnknownId};
}

void require_slot(std::uint8_t type, std::size_t slot) {
  if (!key_slot_exists(type, slot)) {
    throw Refusal{st::kUnknownId};
  }
}

// Derives the key instead of drawing it: HKDF over the persistent seed, salt and info gives qlen +
// 8 bytes, which are reduced to a scalar and written to the slot. The same seed, curve, hash, salt
// and info therefore give the same key again.
Bytes gen_static(FeatureContext &context, const Fields &fields) {
  std::uint8_t slot = fields.u8(6);
  require_slot(kKeyTypeStatic, slot);
  std::uint8_t source = fields.u8(7);
  std::size_t salt_length = fields.u8(8);
  std::size_t info_length = fields.u8(73);
  std::uint8_t hash = fields.u8(138);
  // The bound is tested before the table is indexed. Hash 3 selects SHA256, while 0 and 1 hit the
  // null entries and 9 lies past the end; these are refused alike.
  if (source != kSourceSeed || hash >= kHkdfDigests.size() || kHkdfDigests[hash] == nullptr) {
    throw Refusal{st::kUnknownId};
  }
  // The length bytes can say up to 255, but salt and info have 64 bytes each; a longer one would
  // run into the fields behind it.
  if (salt_length > kSaltRoom || info_length > kSaltRoom) {
    throw Refusal{st::kBadLength};
  }
  Group g(current_curve(context.state));
  SecretBytes seed(persistent_random(context.state, kSeedFile, "seed", kSeedSize));

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) {
    fail("no HKDF in this OpenSSL");
  }
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  auto salt = fields.bytes(9, salt_length);
  auto info = fields.bytes(74, info_length);
  // Five entries are exactly enough: digest, key, salt, info and the end marker. An empty salt or
  // info is left out, and the end marker then moves forward to close the list.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char *>(kHkdfDigests[hash]), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t *>(seed.span().data()), seed.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t *>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t *>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // Eight bytes more than the order keeps the reduction's bias negligible.
  Bytes okm(g.curve.qlen + 8);
  if (!ctx || EVP_KDF_derive(ctx.get(), okm.data(), okm.size(), params.data()) != 1) {
    OPENSSL_cleanse(okm.data(), okm.size());
    throw Refusal{st::kUnknownId};  // a digest this OpenSSL lacks
  }
  SecretBytes material(okm);
  OPENSSL_cleanse(okm.data(), okm.size());
  Bn value = to_bn(material.span());
  // Reducing modulo order - 1 gives 0 to order - 2, and adding 1 gives 1 to order - 1, so zero
  // cannot occur. With an order of 7, the value 12 becomes 12 mod 6 + 1 = 1 and 11 becomes 6.
  Bn order_less_one(BN_dup(g.order()));
  Bn d = new_bn();
  if (!order_less_one || BN_sub_word(order_less_one.get(), 1) != 1 ||
      BN_mod(d.get(), value.get(), order_less_one.get(), g.ctx.get()) != 1 ||
      BN_add_word(d.get(), 1) != 1) {
    fail("scalar reduction failed");
  }
  SecretBytes key(to_bytes(d.get(), g.curve.qlen));
  write_key_slot(context.state, kKeyTypeStatic, slot, key.span());
  return {};
}

Bytes gen_ephemeral(FeatureContext &context, const Fields &fields) {
  std::uint8_t slot = fields.u8(6);
  require_slot(kKeyTypeEphemeral, slot);
  Group g(current_curve(context.state));
  // Same shift as for static keys: the random value lies in 0 to order - 2, and adding 1 makes it
  // a valid private scalar without a retry for zero.
  Bn range(BN_dup(g.order()));
  Bn d = new_bn();
  if (!range || BN_sub_word(range.get(), 1) != 1 || BN_priv_rand_range(d.get(), range.get()) != 1 ||
      BN_add_word(d.get(), 1) != 1) {
    fail("random scalar failed");
  }
  SecretBytes key(to_bytes(d.get(), g.curve.qlen));
  write_key_slot(context.state, kKeyTypeEphemeral, slot, key.span());
  return {};
}

// A reply of a point or signature: `lead` zero bytes, u32 qlen, two 72-byte fields.
Bytes pair_reply(std::size_t lead, std::size_t qlen, const Bytes &a, const Bytes &b) {
  Bytes out(lead + kPointSize, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    // qlen goes out low byte first, unlike the big-endian values after it: 66 becomes 42 00 00 00
    // in hex. Shorter values leave zeros at the end of their 72-byte field.
    out[lead + i] = static_cast<std::uint8_t>(qlen >> (8 * i));
  }
  std::copy(a.begin(), a.end(), out.begin() + static_cast<std::ptrdiff_t>(lead + 4));
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(lead + 4 + kCoordRoom));
  return out;
}

// Recomputes the public point from the private key on each call, as the slot yields only the
// scalar. The reply has one zero byte before the point, giving 149 bytes.
Bytes public_key(FeatureContext &context, const Fields &fields) {
  SecretBytes key = private_key(context, fields.u8(6), fields.u8(7));
  Group g(current_curve(context.state));
  Bn d = private_scalar(g, key.span());
  Point q = public_point(g, d.get());
  auto [x, y] = coordinates(g, q.get());
  return pair_reply(1, g.curve.qlen, x, y);
}

Bytes validate(FeatureContext &context, const Fields &fields) {
  if (fields.u8(154) != kValidateFull) {
    throw Refusal{st::kUnknownId};
  }
  Group g(current_curve(context.state));
  // The point itself is dropped; read_point throws when it is not valid, so returning at all means
  // success.
  read_point(g, fields, 6);
  return {};
}

// The x-coordinate of d * peer, qlen bytes.
SecretBytes shared_x(const Group &g, const BIGNUM *d, const EC_POINT *peer) {
  Point z(EC_POINT_new(g.group.get()));
  // Here the generator's scalar is null, so the result is d * peer. The point at infinity has no
  // x-coordinate and is refused before coordinates would fail on it.
  if (!z || EC_POINT_mul(g.group.get(), z.get(), nullptr, peer, d, g.ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(g.group.get(), z.get()) == 1) {
    throw Refusal{st::kBadValue};
  }
  auto [x, y] = coordinates(g, z.get());
  SecretBytes secret(x);
  OPENSSL_cleanse(x.data(), x.size());
  OPENSSL_cleanse(y.data(), y.size());
  return secret;
}

// The reply is 72 bytes either way. When the caller did not ask for the secret they stay zero,
// though the exchange was still computed and its errors reported.
Bytes secret_reply(const SecretBytes &secret, bool wanted) {
  Bytes out(kCoordRoom, 0);
  if (wanted) {
    std::copy(secret.span().begin(), secret.span().end(), out.begin());
  }
  return out;
}

// The peer's point is checked before the key slot is read, so a bad point is reported even when
// the slot is empty.
Bytes ecdh_ephemeral(FeatureContext &context, const Fields &fields) {
  Group g(current_curve(context.state));
  Point peer = read_point(g, fields, 6);
  SecretBytes key = private_key(context, kKeyTypeEphemeral, fields.u8(154));
  Bn d = private_scalar(g, key.span());
  return secret_reply(shared_x(g, d.get(), peer.get()), fields.u8(155) != 0);
}

Bytes ecdh_static(FeatureContext &context, const Fields &fields) {
  Group g(current_curve(context.state));
  Point peer_e = read_point(g, fields, 6);
  Point peer_s = read_point(g, fields, 154);
  SecretBytes key_e = private_key(context, kKeyTypeEphemeral, fields.u8(302));
  // The own static key may come from either EC key type, since the request names it; private_key
  // refuses other types.
  SecretBytes key_s = private_key(context, fields.u8(303), fields.u8(304));
  Bn d_e = private_scalar(g, key_e.span());
  Bn d_s = private_scalar(g, key_s.span());
  SecretBytes ze = shared_x(g, d_e.get(), peer_e.get());
  SecretBytes zs = shared_x(g, d_s.get(), peer_s.get());
  Bytes both(ze.size());
  for (std::size_t i = 0; i < both.size(); ++i) {
    // The two shared x-coordinates are joined by XOR, byte by byte. They have the same length
    // because both were computed on the same group.
    both[i] = ze.span()[i] ^ zs.span()[i];
  }
  SecretBytes secret(both);
  OPENSSL_cleanse(both.data(), both.size());
  return secret_reply(secret, fields.u8(305) != 0);
}

std::span<const std::uint8_t> digest_at(const Fields &fields, std::size_t at) {
  // Accepts 1 to 64 bytes, the room the frame has. The length need not match a particular hash or
  // the curve.
  std::uint32_t length = fields.u32(at);
  if (length == 0 || length > kDigestRoom) {
    throw Refusal{st::kBadLength};
  }
  return fields.bytes(at + 4, length);
}

Bytes ecdsa_sign(FeatureContext &context, const Fields &fields) {
  auto digest = digest_at(fields, 6);
  std::uint32_t slot = fields.u32(75);
  // The slot is 32 bits wide here, so it is bounded before the lookup. A nonce supplied by the
  // caller is not supported, and a nonzero flag is refused.
  if (slot >= kKeySlots || fields.u8(79) != 0) {
    throw Refusal{st::kUnknownId};
  }
  SecretBytes key = private_key(context, fields.u8(74), slot);
  Group g(current_curve(context.state));
  Bn d = private_scalar(g, key.span());
  Point q = public_point(g, d.get());
  Pkey pkey = evp_key(g, d.get(), q.get());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  std::size_t length = 0;
  // The call without an output buffer only reports the largest size the signature can have. No
  // hash is configured on the context, so the input is signed as a finished digest.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    fail("ECDSA sign cannot start");
  }
  Bytes der(length);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) != 1) {
    fail("ECDSA sign failed");
  }
  const std::uint8_t *p = der.data();
  // The second signing call set length to the real DER size, which can be below the buffer's.
  // Decoding yields r and s, which the reply needs at fixed width; d2i moves p, not der.
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) {
    fail("ECDSA signature unreadable");
  }
  return pair_reply(0, g.curve.qlen, to_bytes(ECDSA_SIG_get0_r(sig.get()), g.curve.qlen),
                    to_bytes(ECDSA_SIG_get0_s(sig.get()), g.curve.qlen));
}

Bytes ecdsa_verify(FeatureContext &context, const Fields &fields) {
  Group g(current_curve(context.state));
  // The signature uses the point layout but is not a point, so only its length is checked here and
  // read_point is not used. Values of r or s out of range fail in the verification itself.
  if (fields.u32(6) != g.curve.qlen) {
    throw Refusal{st::kBadLength};
  }
  auto digest = digest_at(fields, 154);
  Point q = read_point(g, fields, 222);
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  Bn r = to_bn(fields.bytes(10, g.curve.qlen));
  Bn s = to_bn(fields.bytes(82, g.curve.qlen));
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    fail("ECDSA_SIG_set0 failed");
  }
  // ECDSA_SIG_set0 took ownership of both numbers, so they are released here; otherwise they would
  // be freed twice. On failure the exception comes before this, and the Bn objects still free
  // them.
  r.release();
  s.release();
  // First call measures, second writes. The encoder advances the pointer it is given, so it gets p
  // and der keeps its start.
  int der_length = i2d_ECDSA_SIG(sig.get(), nullptr);
  Bytes der(der_length > 0 ? static_cast<std::size_t>(der_length) : 0);
  std::uint8_t *p = der.data();
  if (der_length <= 0 || i2d_ECDSA_SIG(sig.get(), &p) != der_length) {
    fail("ECDSA signature encoding failed");
  }
  Pkey pkey = evp_key(g, nullptr, q.get());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    fail("ECDSA verify cannot start");
  }
  // A mismatch returns 0 and an error a negative value; both are answered with kVerifyFailed.
  if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) != 1) {
    throw Refusal{st::kVerifyFailed};
  }
  return {};
}

// ---- RSA -----------------------------------------------------------------------

// The modulus length of the RSA type at [6] of a frame at least `fixed` long.
std::size_t rsa_length(const Fields &fields, std::size_t fixed) {
  // Runs before any field is read, so the type and the fixed fields the caller reads next lie
  // inside the frame.
  if (fields.total() < fixed) {
    throw Refusal{status::kBadPayload};
  }
  std::uint8_t type = fields.u8(6);
  if (type >= kRsaTypes) {
    throw Refusal{st::kUnknownId};
  }
  // Types 0 to 3 give 128, 256, 384 and 512 bytes, that is 1024 to 4096 bits in steps of 1024.
  return 128 * (static_cast<std::size_t>(type) + 1);
}

std::uint16_t u16(const Fields &fields, std::size_t at) {
  // Low byte first: the bytes 14 01 in hex make 0x0114, or 276.
  return static_cast<std::uint16_t>(fields.u8(at) | fields.u8(at + 1) << 8);
}

// The L-byte operand at the u16 offset read from `at`; it must lie between
// the fixed fields (`first`) and the CRC.
std::span<const std::uint8_t> operand(const Fields &fields, std::size_t at, std::size_t first,
                                      std::size_t length) {
  std::size_t offset = u16(fields, at);
  // The 2 stands for the CRC at the end. With L = 128 and a signing frame of 406 bytes, offset 276
  // just fits, as 276 + 128 + 2 = 406, and 277 is refused.
  if (offset < first || offset + length + 2 > fields.total()) {
    throw Refusal{st::kBadLength};
  }
  return fields.bytes(offset, length);
}

// The odd modulus and a value below it (kBadValue otherwise).
Bn rsa_value(std::span<const std::uint8_t> bytes, const BIGNUM *n) {
  Bn v = to_bn(bytes);
  if (BN_cmp(v.get(), n) >= 0) {
    throw Refusal{st::kBadValue};
  }
  return v;
}

Bn rsa_modulus(std::span<const std::uint8_t> bytes) {
  Bn n = to_bn(bytes);
  // Montgomery arithmetic needs an odd modulus, and this also excludes zero. One is excluded
  // because every result modulo 1 would be zero.
  if (!BN_is_odd(n.get()) || BN_is_one(n.get())) {
    throw Refusal{st::kBadValue};
  }
  return n;
}

// Computes m^d mod n on the message as sent, with no hashing or padding, so the caller supplies a
// full L-byte block whose value is below n.
Bytes rsa_sign(FeatureContext &, const Fields &fields) {
  std::size_t l = rsa_length(fields, 22);
  bool extra = fields.u8(11) != 0;
  // The size must match exactly: for L = 128 that is 406 bytes, or 534 with the extra operand. The
  // extra operand counts towards the size but does not enter the computation.
  if (fields.total() != 22 + (extra ? 4 : 3) * l) {
    throw Refusal{status::kBadPayload};
  }
  constexpr std::size_t kFirst = 20;
  Bn n = rsa_modulus(operand(fields, 12, kFirst, l));
  Bn d = to_bn(operand(fields, 14, kFirst, l));
  Bn m = rsa_value(operand(fields, 16, kFirst, l), n.get());
  // Marks d as secret, so OpenSSL picks code paths whose timing does not depend on it where it has
  // them.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Bn sig = new_bn();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx ||
      BN_mod_exp_mont_consttime(sig.get(), m.get(), d.get(), n.get(), ctx.get(), nullptr) != 1) {
    fail("RSA exponentiation failed");
  }
  return to_bytes(sig.get(), l);
}

Bytes rsa_verify(FeatureContext &, const Fields &fields) {
  std::size_t l = rsa_length(fields, 19);
  if (fields.total() != 19 + 3 * l) {
    throw Refusal{status::kBadPayload};
  }
  constexpr std::size_t kFirst = 17;
  // n is read before the signature, although its offset comes second in the frame, because the
  // signature and message are checked against it.
  Bn n = rsa_modulus(operand(fields, 13, kFirst, l));
  Bn sig = rsa_value(operand(fields, 11, kFirst, l), n.get());
  Bn m = rsa_value(operand(fields, 15, kFirst, l), n.get());
  Bn e = new_bn();
  Bn back = new_bn();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // Raises the signature to e and compares the result with the message as a number. Nothing is
  // unpadded, so the message must be the whole block that was signed.
  if (!ctx || BN_set_word(e.get(), fields.u32(7)) != 1 ||
      BN_mod_exp(back.get(), sig.get(), e.get(), n.get(), ctx.get()) != 1) {
    fail("RSA exponentiation failed");
  }
  if (BN_cmp(back.get(), m.get()) != 0) {
    throw Refusal{st::kVerifyFailed};
  }
  return {};
}

// Each entry is a command number, the frame length and its handler. The handlers with a fixed
// length do not test it themselves, so a changed layout needs its number changed here. RSA frames
// vary with L and check their own size.
constexpr EngineCommand kCommands[] = {
    {0, 9, set_curve},          {1, 141, gen_static},         {2, 9, gen_ephemeral},
    {3, 10, public_key},        {4, 157, validate},           {5, 158, ecdh_ephemeral},
    {6, 308, ecdh_static},      {7, 154, ecdsa_sign},         {8, 372, ecdsa_verify},
    {10, kAnyLength, rsa_sign}, {11, kAnyLength, rsa_verify},
};

Reply handle_pubkey(FeatureContext &context, const Request &request) {
  return dispatch_engine(kCommands, context, request);
}

}  // namespace

namespace engine {

const Curve &current_curve(const StateStore &store) {
  std::uint8_t id = ec_state(store).curve;
  for (const Curve &curve : kCurves) {
    if (curve.id == id) {
      return curve;
    }
  }
  // Not reachable through set_curve, which stores only listed ids, hence a logic_error and not a
  // Refusal.
  throw std::logic_error("current curve unknown");
}

// Lets other modules apply the same length and range rules to a key; it returns nothing and throws
// the Refusal of private_scalar if the key does not fit.
void check_private_key(const Curve &curve, std::span<const std::uint8_t> key) {
  Group g(curve);
  private_scalar(g, key);
}

}  // namespace engine

void register_pubkey_feature(Dispatcher &dispatcher) {
  dispatcher.add(kFeaturePubkey, handle_pubkey);
}

}  // namespace hexra::sim
