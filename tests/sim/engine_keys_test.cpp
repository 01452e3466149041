// The simulator's key-slot engine (feature 1), key-derivation engine
// (feature 4) and public-key engine (feature 7) in raw frames through
// libhexra. Wrapped keys, derived keys, signatures, shared secrets and RSA
// results are checked against OpenSSL in the test; derived keys are read back
// by exporting them wrapped under a known key-encryption key.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_device.h"
#include "engine_raw_frames.h"

namespace {

using namespace hexra::sim_test;

// Key type bytes as the frames carry them. Type 1 holds KEKs, input keys and derived keys; 5 and 6
// hold elliptic-curve private keys, of which 5 is gone after a restart and 6 is kept.
constexpr std::uint8_t kSymmetric = 1, kEphemeral = 5, kStatic = 6;
// Wrap modes differ in the lengths they take: CBC runs without padding and needs whole 16-byte
// blocks, KW needs a multiple of 8 bytes, and KWP pads to the next multiple of 8 itself.
constexpr std::uint8_t kCbcWrap = 0, kKw = 1, kKwp = 2;

// ---- OpenSSL helpers ---------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Throws instead of returning, so a failed OpenSSL call ends the test as an error and no
// half-filled buffer is compared with the device's answer.
void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// One-shot cipher: AES key wrap (with or without padding) or CBC without padding.
Bytes cipher(const std::string &name, const Bytes &key, const Bytes &iv, bool encrypt,
             const Bytes &in) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                  EVP_CIPHER_CTX_free);
  // EVP refuses the key-wrap ciphers unless this flag is set before the init call; for CBC it
  // changes nothing.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // A null IV makes the wrap ciphers use the default IV of their standard. CBC has no such
  // default, so its caller passes 16 bytes, zeros included.
  check(EVP_CipherInit_ex(ctx.get(), EVP_get_cipherbyname(name.c_str()), nullptr, key.data(),
                          iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1,
        "cipher init");
  // Without this, CBC would add a whole padding block: 32 bytes in would give 48 bytes out and no
  // longer match the device.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // 32 spare bytes cover the largest growth. KW adds 8 bytes; KWP turns 33 bytes into 40 padded
  // plus 8, which is 48.
  Bytes out(in.size() + 32);
  int n = 0, tail = 0;
  // When unwrapping, the integrity check happens in this call, so a wrong KEK or a damaged wrap
  // throws here.
  check(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1,
        "cipher update");
  check(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1, "cipher final");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

struct KdfParams {
  std::vector<OSSL_PARAM> list;
  std::vector<std::string> strings;
};

// Takes the list by value in order to append the end marker. OSSL_PARAM entries hold pointers
// only, so the buffers behind them must live until this returns.
Bytes openssl_kdf(const char *name, std::vector<OSSL_PARAM> params, std::size_t length) {
  params.push_back(OSSL_PARAM_construct_end());
  std::unique_ptr<EVP_KDF, void (*)(EVP_KDF *)> kdf(EVP_KDF_fetch(nullptr, name, nullptr),
                                                    EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, void (*)(EVP_KDF_CTX *)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                            EVP_KDF_CTX_free);
  Bytes out(length);
  // An unknown KDF name gives a null kdf and from it a null ctx; testing ctx first turns that into
  // an exception carrying the name.
  check(ctx && EVP_KDF_derive(ctx.get(), out.data(), length, params.data()) == 1, name);
  return out;
}

// The result points into b and copies nothing, so b must outlive the call that uses the parameter.
// The const_cast is there because OSSL_PARAM has only a non-const pointer; the callers use it for
// input.
OSSL_PARAM octets(const char *name, const Bytes &b) {
  static std::uint8_t nothing = 0;  // an empty string still needs a pointer
  return OSSL_PARAM_construct_octet_string(
      name, b.empty() ? &nothing : const_cast<std::uint8_t *>(b.data()), b.size());
}
// A size of 0 makes OpenSSL take the length with strlen, so value must be null-terminated and stay
// alive as long as the parameter.
OSSL_PARAM text(const char *name, const char *value) {
  return OSSL_PARAM_construct_utf8_string(name, const_cast<char *>(value), 0);
}

struct Curve {
  // The byte that set_curve sends to select the curve.
  std::uint8_t id;
  const char *name;
  // Bytes in one coordinate, rounded up from the field size: P-521 needs 66 bytes, as 65 bytes
  // hold only 520 bits. Scalars and signature halves use the same length.
  std::size_t qlen;
};
// The tests that work on one curve take entry 0 and send no set_curve, so entry 0 has to remain
// the curve a new device starts with.
constexpr Curve kCurves[] = {
    {0, "P-256", 32}, {1, "P-384", 48}, {2, "P-521", 66}, {3, "secp256k1", 32}};

// Also carries a signature, with r in x and s in y, because the frames lay out both pairs in the
// same way.
struct Point {
  Bytes x, y;
};

Pkey ec_generate(const Curve &curve) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.name));
  check(key != nullptr, "EC keygen");
  return key;
}

// OpenSSL gives the uncompressed form 0x04, X, Y. For P-256 that is 65 bytes with X at 1 and Y at
// 33; the length check stops a compressed key of 33 bytes from being cut up wrongly.
Point point_of(const EVP_PKEY *key, const Curve &curve) {
  Bytes pub(1 + 2 * curve.qlen);
  std::size_t n = 0;
  check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) ==
                1 &&
            n == pub.size(),
        "EC public key");
  return {slice(pub, 1, curve.qlen), slice(pub, 1 + curve.qlen, curve.qlen)};
}

// Inverse of point_of: puts the 0x04 byte back before X and Y. Both coordinates must have their
// full qlen bytes, leading zeros included, or OpenSSL rejects the encoding.
Pkey ec_public(const Curve &curve, const Point &p) {
  Bytes pub = concat(concat({0x04}, p.x), p.y);
  std::vector<OSSL_PARAM> params = {text(OSSL_PKEY_PARAM_GROUP_NAME, curve.name),
                                    octets(OSSL_PKEY_PARAM_PUB_KEY, pub),
                                    OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY *key = nullptr;
  check(EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.data()) == 1,
        "EC public key from point");
  return Pkey(key);
}

// Returns the bare x-coordinate of the shared point with no KDF applied, which is the form the
// device's reply has. The first derive call, with a null buffer, only asks for the length.
Bytes ecdh(EVP_PKEY *own, EVP_PKEY *peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t n = 0;
  check(EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer) == 1 &&
            EVP_PKEY_derive(ctx.get(), nullptr, &n) == 1,
        "ECDH");
  Bytes out(n);
  check(EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1, "ECDH");
  return out;
}

// Big-endian and padded with zeros on the left, so a number that happens to start with a zero byte
// still fills its field. The number must fit in n bytes.
Bytes bn_bytes(const BIGNUM *bn, std::size_t n) {
  Bytes out(n);
  BN_bn2binpad(bn, out.data(), static_cast<int>(n));
  return out;
}

// r and s of a DER signature, and the DER of r and s.
Point split_sig(const Bytes &der, std::size_t qlen) {
  // d2i_ECDSA_SIG moves the pointer it is given past the parsed bytes, hence a separate variable.
  const unsigned char *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  check(sig != nullptr, "DER signature");
  // The get0 calls return pointers owned by sig, so r and s are copied out before sig is freed.
  Point rs{bn_bytes(ECDSA_SIG_get0_r(sig), qlen), bn_bytes(ECDSA_SIG_get0_s(sig), qlen)};
  ECDSA_SIG_free(sig);
  return rs;
}

// Inverse of split_sig. The DER length varies with the values: leading zero bytes are dropped, and
// one is added where the top bit is set.
Bytes join_sig(const Point &rs) {
  ECDSA_SIG *sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them too and they must not be
  // freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.x.data(), static_cast<int>(rs.x.size()), nullptr),
                 BN_bin2bn(rs.y.data(), static_cast<int>(rs.y.size()), nullptr));
  int n = i2d_ECDSA_SIG(sig, nullptr);
  Bytes der(static_cast<std::size_t>(n));
  // i2d_ECDSA_SIG advances the pointer while writing, so it gets a copy and der keeps its own
  // start.
  unsigned char *p = der.data();
  i2d_ECDSA_SIG(sig, &p);
  ECDSA_SIG_free(sig);
  return der;
}

// No hash is set on the context, so the digest is signed as given and not hashed again.
Bytes sign_digest(EVP_PKEY *key, const Bytes &digest) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t n = 0;
  check(EVP_PKEY_sign_init(ctx.get()) == 1 &&
            EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) == 1,
        "sign");
  Bytes out(n);
  check(EVP_PKEY_sign(ctx.get(), out.data(), &n, digest.data(), digest.size()) == 1, "sign");
  // The first sign call reports the maximum length; a DER signature is often a byte or more
  // shorter, and the second call sets n to the real one.
  out.resize(n);
  return out;
}

// Does not go through check, because a signature that fails to verify is an answer here. A
// mismatch and a malformed signature both give false.
bool verify_digest(EVP_PKEY *key, const Bytes &sig, const Bytes &digest) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// ---- frames -------------------------------------------------------------------------

Frame import_plain(std::uint8_t type, std::uint8_t slot, std::uint32_t bits, const Bytes &key) {
  // A frame lists feature, sub-command, total length and fields, then the reply length where it
  // differs from the default. Fields are pairs of offset and bytes, counted from the frame's
  // start, and two bytes follow the last one. Here the key field has 72 bytes: 12 + 72 + 2 = 86.
  return {1, 0, 86, {{6, {type}}, {7, {slot}}, {8, u32(bits)}, {12, key}}};
}

// bits is the size of the key after unwrapping, not of the wrapped bytes. The wrapped field runs
// from 12 to 83, and the IV's 16 bytes end at 106, so 107 + 2 = 109.
Frame import_wrapped(std::uint8_t type, std::uint8_t slot, std::uint32_t bits, const Bytes &wrapped,
                     std::uint8_t kek_slot, std::uint32_t kek_bits, std::uint8_t mode,
                     const std::optional<Bytes> &iv = std::nullopt) {
  // The byte at 90 says whether an IV is given, so a missing IV is distinct on the wire from one
  // of zeros.
  return {1,
          1,
          109,
          {{6, {type}},
           {7, {slot}},
           {8, u32(bits)},
           {12, wrapped},
           {84, {kek_slot}},
           {85, u32(kek_bits)},
           {89, {mode}},
           {90, {static_cast<std::uint8_t>(iv ? 1 : 0)}},
           {91, iv.value_or(Bytes{})}}};
}

// The KEK's fields follow the key's directly, since there are no key bytes to send: 19 + 16 + 2 =
// 37. The 80-byte reply has 72 bytes for the wrapped key from offset 6, just enough for a 64-byte
// key under KW.
Frame export_wrapped(std::uint8_t type, std::uint8_t slot, std::uint32_t bits,
                     std::uint8_t kek_slot, std::uint32_t kek_bits, std::uint8_t mode,
                     const std::optional<Bytes> &iv = std::nullopt) {
  return {1,
          2,
          37,
          {{6, {type}},
           {7, {slot}},
           {8, u32(bits)},
           {12, {kek_slot}},
           {13, u32(kek_bits)},
           {17, {mode}},
           {18, {static_cast<std::uint8_t>(iv ? 1 : 0)}},
           {19, iv.value_or(Bytes{})}},
          80};
}

Frame clear_key(std::uint8_t type, std::uint8_t slot) {
  return {1, 3, 14, {{6, {type}}, {7, {slot}}, {8, u32(32)}}};
}

// The key in a slot, exported under the AES-256 KEK in slot 15 with KW.
constexpr std::uint8_t kKekSlot = 15;

// The caller must have put the same 32-byte kek in slot 15. bytes must be a multiple of 8 and at
// least 16, as KW takes nothing else. The reply holds 8 bytes more than the key, so a 32-byte key
// is read as 40.
Bytes read_back(std::uint8_t type, std::uint8_t slot, std::size_t bytes, const Bytes &kek) {
  Answer a = send(export_wrapped(type, slot, static_cast<std::uint32_t>(bytes * 8), kKekSlot,
                                 static_cast<std::uint32_t>(kek.size() * 8), kKw));
  EXPECT_EQ(a.status, 0);
  // A function that returns a value cannot use ASSERT, so the failure is recorded above and an
  // empty result returned before the reply is unwrapped.
  if (a.status != 0) return {};
  return cipher("id-aes256-wrap", kek, {}, false, slice(a.reply, 6, bytes + 8));
}

// The selection is device state: later key generation, import, signing and ECDH work on this curve
// until another is chosen.
Frame set_curve(std::uint8_t id) { return {7, 0, 9, {{6, {id}}}}; }

// salt and info each have a fixed 64-byte field with a length byte before it, at 8 and 73. That
// gives 74 + 64 = 138 for the hash and 141 for the frame.
Frame gen_static(std::uint8_t slot, std::uint8_t source, const Bytes &salt, const Bytes &info,
                 std::uint8_t hash) {
  return {7,
          1,
          141,
          {{6, {slot}},
           {7, {source}},
           {8, {static_cast<std::uint8_t>(salt.size())}},
           {9, salt},
           {73, {static_cast<std::uint8_t>(info.size())}},
           {74, info},
           {138, {hash}}}};
}

Frame gen_ephemeral(std::uint8_t slot) { return {7, 2, 9, {{6, {slot}}}}; }

// A length and two left-aligned 72-byte fields, 148 bytes in all. A block at 6 thus ends at 154,
// where the callers put their next field. The 66 bytes of a P-521 coordinate fit with 6 to spare.
std::vector<Field> point_fields(std::size_t at, const Point &p, std::size_t qlen) {
  return {{at, u32(static_cast<std::uint32_t>(qlen))}, {at + 4, p.x}, {at + 76, p.y}};
}

// The public key of a private key, read from the 157-byte reply.
std::optional<Point> public_key(std::uint8_t type, std::uint8_t slot, int *status = nullptr) {
  // Coordinates sit in 72-byte fields at 11 and 83, so 83 + 72 + 2 = 157. A refusal gives nullopt,
  // and the caller can get the reason through status.
  Answer a = send({7, 3, 10, {{6, {type}}, {7, {slot}}}, 157});
  if (status != nullptr) *status = a.status;
  if (a.status != 0) return std::nullopt;
  // Low byte first: 0x30, 0x00 is 48. This length starts at offset 7, one byte later than in a
  // signature reply.
  auto qlen = static_cast<std::size_t>(a.reply[7] | a.reply[8] << 8);
  return Point{slice(a.reply, 11, qlen), slice(a.reply, 83, qlen)};
}

Frame validate(const Point &p, std::size_t qlen, std::uint8_t option = 0) {
  Frame f{7, 4, 157, point_fields(6, p, qlen)};
  f.fields.push_back({154, {option}});
  return f;
}

// peer is the other side's public point and slot the device's own ephemeral key. The 1 at 155 asks
// for the secret to be returned; tests append another field at 155 to change it.
Frame ecdh_2e(const Point &peer, std::size_t qlen, std::uint8_t slot) {
  Frame f{7, 5, 158, point_fields(6, peer, qlen), 80};
  f.fields.push_back({154, {slot}});
  f.fields.push_back({155, {1}});
  return f;
}

// Two point blocks of 148 bytes follow each other at 6 and 154, which puts the own key's selectors
// at 302. With four of them and the two closing bytes the frame is 308 long.
Frame ecdh_2e2s(const Point &peer_e, const Point &peer_s, std::size_t qlen, std::uint8_t slot_e,
                std::uint8_t type_s, std::uint8_t slot_s) {
  Frame f{7, 6, 308, point_fields(6, peer_e, qlen), 80};
  for (const Field &field : point_fields(154, peer_s, qlen)) f.fields.push_back(field);
  f.fields.push_back({302, {slot_e, type_s, slot_s, 1}});
  return f;
}

// The slot takes four bytes in this frame and one in the others, so values such as 256 can be
// sent. The digest field has 64 bytes, from 10 to 73, with the real length at 6.
Frame sign(const Bytes &digest, std::uint8_t type, std::uint32_t slot, std::uint8_t nonce = 0) {
  return {7,
          7,
          154,
          {{6, u32(static_cast<std::uint32_t>(digest.size()))},
           {10, digest},
           {74, {type}},
           {75, u32(slot)},
           {79, {nonce}}},
          156};
}

// Same block as point_fields, starting at 6 in the reply: length at 6, r at 10, s at 82. Call it
// only after a status of 0.
Point signature_of(const Answer &a) {
  auto qlen = static_cast<std::size_t>(a.reply[6] | a.reply[7] << 8);
  return {slice(a.reply, 10, qlen), slice(a.reply, 82, qlen)};
}

// The signature is at 6, the digest length at 154, the digest at 158 and the public key at 222,
// each block starting where the last one ends: 158 + 64 = 222 and 222 + 148 + 2 = 372.
Frame verify(const Point &rs, const Bytes &digest, const Point &pub, std::size_t qlen) {
  Frame f{7, 8, 372, point_fields(6, rs, qlen)};
  f.fields.push_back({154, u32(static_cast<std::uint32_t>(digest.size()))});
  f.fields.push_back({158, digest});
  for (const Field &field : point_fields(222, pub, qlen)) f.fields.push_back(field);
  return f;
}

// ---- feature 1 -----------------------------------------------------------------------

TEST(EngineKeySlots, WrappedImportAndExportMatchOpenSSL) {
  struct Case {
    std::uint8_t mode;
    std::size_t kek_bytes;
    std::size_t key_bytes;
    const char *name;  // OpenSSL's
    bool iv;
  };
  // Chosen at the edges of each mode: 64 bytes under KW fill the 72-byte field, 33 bytes under KWP
  // need padding to 40, and 5 bytes under KWP become a single 16-byte block. CBC runs with and
  // without an IV.
  const Case cases[] = {
      {kKw, 16, 16, "id-aes128-wrap", false},      {kKw, 32, 64, "id-aes256-wrap", false},
      {kKwp, 32, 33, "id-aes256-wrap-pad", false}, {kKwp, 24, 5, "id-aes192-wrap-pad", false},
      {kCbcWrap, 32, 32, "AES-256-CBC", true},     {kCbcWrap, 16, 16, "AES-128-CBC", false},
  };
  EngineDevice dev;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.key_bytes) + " bytes");
    Bytes kek = random_bytes(c.kek_bytes);
    Bytes key = random_bytes(c.key_bytes);
    dev.put_key(kSymmetric, 2, kek);
    std::optional<Bytes> iv = c.iv ? std::optional<Bytes>(random_bytes(16)) : std::nullopt;
    // For CBC without an IV the device is expected to use 16 zero bytes. The wrap modes get an
    // empty IV, which cipher turns into the standard's default.
    Bytes wrapped =
        cipher(c.name, kek, c.mode == kCbcWrap ? iv.value_or(Bytes(16, 0)) : Bytes{}, true, key);
    auto bits = static_cast<std::uint32_t>(c.key_bytes * 8);
    auto kek_bits = static_cast<std::uint32_t>(c.kek_bytes * 8);
    ASSERT_EQ(send(import_wrapped(kSymmetric, 3, bits, wrapped, 2, kek_bits, c.mode, iv)).status,
              0);
    // All three modes are deterministic for a given IV, so exporting must give back exactly the
    // bytes that were imported.
    Answer out = send(export_wrapped(kSymmetric, 3, bits, 2, kek_bits, c.mode, iv));
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(hex(slice(out.reply, 6, wrapped.size())), hex(wrapped));
    // A plaintext import of the same key exports the same way.
    ASSERT_EQ(send(import_plain(kSymmetric, 4, bits, key)).status, 0);
    out = send(export_wrapped(kSymmetric, 4, bits, 2, kek_bits, c.mode, iv));
    EXPECT_EQ(hex(slice(out.reply, 6, wrapped.size())), hex(wrapped));
  }
}

TEST(EngineKeySlots, RefusalsLeaveTheSlotAsItWas) {
  EngineDevice dev;
  Bytes kek = random_bytes(32);
  dev.put_key(kSymmetric, kKekSlot, kek);
  // Slot 1 holds 0x11 bytes while the symmetric imports aimed at it carry other values, so a
  // refused import that still wrote something shows up in the read-back below.
  dev.put_key(kSymmetric, 1, Bytes(16, 0x11));
  // 20 bytes can be stored but not exported with KW, as 20 is no multiple of 8.
  dev.put_key(kSymmetric, 5, Bytes(20, 0x11));
  Bytes wrapped = cipher("id-aes256-wrap", kek, {}, true, Bytes(16, 0x22));
  Bytes tampered = wrapped;
  tampered[3] ^= 1;
  struct Case {
    const char *what;
    Frame frame;
    int status;
  };
  // Some lengths sit just past a limit: 584 bits are 73 bytes in a 72-byte field, and 520 bits are
  // 65 bytes, which KW's extra 8 bring to 73. The scalars are judged by the selected curve: 32
  // bytes of 0xFF exceed the P-256 order, and 48 bytes have the wrong length for it.
  const Case cases[] = {
      {"key type 2", import_plain(2, 1, 128, Bytes(16, 0x22)), kUnknownId},
      {"slot 16", import_plain(kSymmetric, 16, 128, Bytes(16, 0x22)), kUnknownId},
      {"no key bits", import_plain(kSymmetric, 1, 0, {}), kBadLength},
      {"73 key bytes", import_plain(kSymmetric, 1, 584, Bytes(72, 0x22)), kBadLength},
      {"bits not whole bytes", import_plain(kSymmetric, 1, 127, Bytes(16, 0x22)), kBadLength},
      {"tampered wrap", import_wrapped(kSymmetric, 1, 128, tampered, kKekSlot, 256, kKw), kBadTag},
      {"wrap mode 3", import_wrapped(kSymmetric, 1, 128, wrapped, kKekSlot, 256, 3), kUnknownId},
      {"KEK bits not the slot's", import_wrapped(kSymmetric, 1, 128, wrapped, kKekSlot, 128, kKw),
       kBadLength},
      {"empty KEK slot", import_wrapped(kSymmetric, 1, 128, wrapped, 9, 256, kKw), kEmptySlot},
      {"wrapped length above 72", import_wrapped(kSymmetric, 1, 520, wrapped, kKekSlot, 256, kKw),
       kBadLength},
      {"CBC of 20 bytes", import_wrapped(kSymmetric, 1, 160, Bytes(20, 0), kKekSlot, 256, 0),
       kBadLength},
      {"scalar not below the order", import_plain(kStatic, 1, 256, Bytes(32, 0xFF)), kBadValue},
      {"scalar zero", import_plain(kStatic, 1, 256, Bytes(32, 0)), kBadValue},
      {"scalar of another curve", import_plain(kStatic, 1, 384, Bytes(48, 0x01)), kBadLength},
      {"export of an empty slot", export_wrapped(kSymmetric, 7, 128, kKekSlot, 256, kKw),
       kEmptySlot},
      {"export with other key bits", export_wrapped(kSymmetric, 1, 256, kKekSlot, 256, kKw),
       kBadLength},
      {"KW of a 20-byte key", export_wrapped(kSymmetric, 5, 160, kKekSlot, 256, kKw), kBadLength},
      {"clear of key type 0", clear_key(0, 1), kUnknownId},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send(c.frame).status, c.status);
  }
  // One read-back after the whole table covers every refused frame at once; if it fails, run the
  // cases singly to find which one wrote to the slot.
  EXPECT_EQ(hex(read_back(kSymmetric, 1, 16, kek)), hex(Bytes(16, 0x11)));
  // A frame of another length.
  Frame short_frame = import_plain(kSymmetric, 1, 128, Bytes(16, 0x22));
  // A wrong total answers kBadPayload, whereas wrong lengths inside a frame of the right total
  // answer kBadLength.
  short_frame.total = 85;
  EXPECT_EQ(send(short_frame).status, kBadPayload);
  // Clearing empties the slot, also twice.
  EXPECT_EQ(send(clear_key(kSymmetric, 1)).status, 0);
  EXPECT_EQ(send(clear_key(kSymmetric, 1)).status, 0);
  EXPECT_EQ(send(export_wrapped(kSymmetric, 1, 128, kKekSlot, 256, kKw)).status, kEmptySlot);
}

TEST(EngineKeySlots, SymmetricAndStaticKeysSurviveARestartEphemeralKeysDoNot) {
  EngineDevice dev;
  Bytes kek = random_bytes(32);
  Bytes key = random_bytes(24);
  dev.put_key(kSymmetric, kKekSlot, kek);
  ASSERT_EQ(send(import_plain(kSymmetric, 0, 192, key)).status, 0);
  ASSERT_EQ(send(gen_static(14, 1, {1, 2}, {3}, 3)).status, 0);
  ASSERT_EQ(send(gen_ephemeral(2)).status, 0);
  // The public keys are read before the restart, both to have something to compare with and to
  // show that the ephemeral slot really was filled.
  auto static_pub = public_key(kStatic, 14);
  ASSERT_TRUE(static_pub && public_key(kEphemeral, 2));
  dev.restart();
  // The KEK is not put in again, so this read-back also depends on slot 15 surviving the restart.
  EXPECT_EQ(hex(read_back(kSymmetric, 0, 24, kek)), hex(key));
  auto after = public_key(kStatic, 14);
  ASSERT_TRUE(after);
  EXPECT_EQ(hex(after->x), hex(static_pub->x));
  int status = 0;
  EXPECT_FALSE(public_key(kEphemeral, 2, &status));
  EXPECT_EQ(status, kEmptySlot);
}

// ---- feature 4 -----------------------------------------------------------------------

struct Derivation {
  const char *what;
  std::uint8_t sub;  // 0 KDF, 1 key expansion, 2 PBKDF
  // 0 is HMAC, 1 is HMAC without the length and separator in the KDF's input, 2 is CMAC. For PBKDF
  // the values 0 and 1 give the same expected result.
  std::uint8_t prf;
  // The device's number for the hash: 2 to 5 are SHA-224, SHA-256, SHA-384 and SHA-512. The
  // expected value ignores it for CMAC.
  std::uint8_t hash;
  const char *digest;  // OpenSSL's name of the hash
  bool feedback;
  // Zero bytes means that no IV is sent, and likewise no salt or info below; the presence flags
  // follow from the size.
  std::size_t iv_bytes;
  // Must be a multiple of 8 and at least 16, because the result is read back through KW.
  std::size_t out_bytes;
  std::size_t in_bytes;
  std::size_t salt_bytes;
  std::size_t info_bytes;
  std::uint32_t iterations;
};

// The three sub-commands share the head up to offset 13 and differ from 14 on. The input key is
// described by type, slot, bits and bytes together, so the same layout serves a key sent in the
// frame and one held in a slot.
Frame derivation_frame(const Derivation &d, std::uint8_t slot, const Key &in, const Bytes &iv,
                       const Bytes &salt, const Bytes &info) {
  auto bits = static_cast<std::uint32_t>(d.out_bytes * 8);
  std::vector<Field> head = {
      {6, {kSymmetric}}, {7, {slot}}, {8, u32(bits)}, {12, {d.prf}}, {13, {d.hash}}};
  // Appends to head itself and returns a copy, so it is good for one call per frame.
  auto add = [&](std::vector<Field> more) {
    head.insert(head.end(), more.begin(), more.end());
    return head;
  };
  auto flag = [](const Bytes &b) { return Bytes{static_cast<std::uint8_t>(b.empty() ? 0 : 1)}; };
  auto length = [](const Bytes &b) { return Bytes{static_cast<std::uint8_t>(b.size())}; };
  switch (d.sub) {
    case 0:
      // The KDF frame has no presence flag for the IV, unlike key expansion. The value at 79 takes
      // no part in expected_derivation, so the test also shows that it leaves the derived key
      // unchanged.
      return {4, 0, 291,
              add({{14, {static_cast<std::uint8_t>(d.feedback)}},
                   {15, iv},
                   {79, u32(0xDEADBEEF)},
                   {87, {in.type, in.slot}},
                   {89, u32(in.bits)},
                   {93, in.bytes},
                   {157, flag(salt)},
                   {158, salt},
                   {222, length(salt)},
                   {223, flag(info)},
                   {224, info},
                   {288, length(info)}})};
    case 1:
      // No salt here; its room goes to info, which may have 128 bytes: 159 + 128 = 287, where the
      // length byte sits.
      return {4, 1, 290,
              add({{14, {static_cast<std::uint8_t>(d.feedback)}},
                   {15, flag(iv)},
                   {16, iv},
                   {88, {in.type, in.slot}},
                   {90, u32(in.bits)},
                   {94, in.bytes},
                   {158, flag(info)},
                   {159, info},
                   {287, length(info)}})};
    default:
      // The iteration count takes the place of the feedback flag and IV, so the input key moves
      // forward to 18. The salt field has 64 bytes, from 89 to 152.
      return {4, 2, 156,
              add({{14, u32(d.iterations)},
                   {18, {in.type, in.slot}},
                   {20, u32(in.bits)},
                   {24, in.bytes},
                   {88, flag(salt)},
                   {89, salt},
                   {153, length(salt)}})};
  }
}

// Computes the same key from the plain input bytes, whether the device got them in the frame or
// from a slot. It branches as the device must: PBKDF2 for sub 2, otherwise KBKDF with the MAC that
// prf selects.
Bytes expected_derivation(const Derivation &d, const Bytes &key, const Bytes &iv, const Bytes &salt,
                          const Bytes &info) {
  std::vector<OSSL_PARAM> p;
  if (d.sub == 2) {
    std::uint64_t iter = d.iterations;
    // A value of 1 turns off OpenSSL's lower limits on salt length and iteration count, without
    // which the case with one iteration and no salt would be refused.
    static int pkcs5 = 1;
    p = {text(OSSL_KDF_PARAM_DIGEST, d.digest), octets(OSSL_KDF_PARAM_PASSWORD, key),
         octets(OSSL_KDF_PARAM_SALT, salt), OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
         OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5)};
    return openssl_kdf("PBKDF2", p, d.out_bytes);
  }
  static int off = 0;
  // Lives outside the block that fills it because the parameter list keeps a pointer to its
  // characters until openssl_kdf is done.
  static std::string cipher_name;
  p.push_back(text(OSSL_KDF_PARAM_MODE, d.feedback ? "feedback" : "counter"));
  if (d.prf == 2) {
    // OpenSSL builds CMAC on the CBC cipher of the key's size: a 16-byte key gives AES-128-CBC, a
    // 32-byte key AES-256-CBC.
    cipher_name = "AES-" + std::to_string(key.size() * 8) + "-CBC";
    p.push_back(text(OSSL_KDF_PARAM_MAC, "CMAC"));
    p.push_back(text(OSSL_KDF_PARAM_CIPHER, cipher_name.c_str()));
  } else {
    p.push_back(text(OSSL_KDF_PARAM_MAC, "HMAC"));
    p.push_back(text(OSSL_KDF_PARAM_DIGEST, d.digest));
  }
  if (d.prf == 1) {
    // KBKDF by default puts a zero byte between label and context and the output length at the
    // end. For prf 1 both are turned off, so the input is just counter, label and context.
    p.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &off));
    p.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &off));
  }
  p.push_back(octets(OSSL_KDF_PARAM_KEY, key));
  // In OpenSSL's KBKDF the salt parameter is the label and info is the context. Empty ones are
  // left out.
  if (!salt.empty()) p.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
  if (!info.empty()) p.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  // The IV only has a meaning in feedback mode, where it stands in for the previous block in the
  // first round.
  if (d.feedback && !iv.empty()) p.push_back(octets(OSSL_KDF_PARAM_SEED, iv));
  return openssl_kdf("KBKDF", p, d.out_bytes);
}

TEST(EngineKdf, DerivedKeysMatchOpenSSL) {
  // Several outputs need more than one PRF block with the last one cut: 40 bytes from SHA-256 are
  // 32 + 8, and 24 bytes from CMAC are 16 + 8. The 64-byte salt and info and the 128-byte info
  // fill their fields completely.
  const Derivation cases[] = {
      {"KDF counter HMAC-SHA256", 0, 0, 3, "SHA256", false, 0, 32, 32, 12, 20, 0},
      {"KDF counter HMAC-SHA384 without L and separator", 0, 1, 4, "SHA384", false, 0, 48, 20, 64,
       64, 0},
      {"KDF feedback HMAC-SHA256", 0, 0, 3, "SHA256", true, 32, 40, 16, 8, 8, 0},
      {"KDF feedback CMAC-AES-128", 0, 2, 0, "", true, 16, 24, 16, 5, 0, 0},
      {"KDF counter CMAC-AES-256", 0, 2, 0, "", false, 0, 16, 32, 0, 7, 0},
      {"key expansion counter HMAC-SHA512", 1, 0, 5, "SHA512", false, 0, 64, 32, 0, 128, 0},
      {"key expansion feedback HMAC-SHA224", 1, 0, 2, "SHA224", true, 28, 16, 16, 0, 10, 0},
      {"PBKDF2 HMAC-SHA256", 2, 0, 3, "SHA256", false, 0, 32, 8, 16, 0, 1000},
      {"PBKDF2 HMAC-SHA512, one iteration, no salt", 2, 1, 5, "SHA512", false, 0, 24, 3, 0, 0, 1},
  };
  EngineDevice dev;
  Bytes kek = random_bytes(32);
  dev.put_key(kSymmetric, kKekSlot, kek);
  for (const Derivation &d : cases) {
    // Each derivation runs with the input key in the frame and again from slot 3, so both ways of
    // giving it must yield OpenSSL's result.
    for (bool held : {false, true}) {
      SCOPED_TRACE(std::string(d.what) + (held ? ", input key in a slot" : ""));
      Bytes key = random_bytes(d.in_bytes);
      Key in = in_frame(key);
      if (held) {
        dev.put_key(kSymmetric, 3, key);
        in = in_slot(3, in.bits);
      }
      Bytes iv = random_bytes(d.iv_bytes), salt = random_bytes(d.salt_bytes),
            info = random_bytes(d.info_bytes);
      ASSERT_EQ(send(derivation_frame(d, 6, in, iv, salt, info)).status, 0);
      // Slot 6 is overwritten in each round. As the inputs are random each time, a key left from
      // the round before would not match.
      EXPECT_EQ(hex(read_back(kSymmetric, 6, d.out_bytes, kek)),
                hex(expected_derivation(d, key, iv, salt, info)));
    }
  }
}

TEST(EngineKdf, Refusals) {
  EngineDevice dev;
  // Base cases that would be accepted as they stand. The digest name stays empty because nothing
  // here is compared with OpenSSL.
  const Derivation kdf = {"", 0, 0, 3, "", false, 0, 32, 16, 0, 0, 0};
  const Derivation pbkdf = {"", 2, 0, 3, "", false, 0, 32, 16, 0, 0, 1000};
  // Takes the base by value and changes the copy, so each refusal differs from the accepted form
  // in one member and the bases stay intact.
  auto with = [](Derivation d, auto change) {
    change(d);
    return d;
  };
  Key key = in_frame(Bytes(16, 7));
  struct Case {
    const char *what;
    Frame frame;
    int status;
  };
  const Case cases[] = {
      {"PRF 3", derivation_frame(with(kdf, [](Derivation &d) { d.prf = 3; }), 6, key, {}, {}, {}),
       kUnknownId},
      {"hash 9", derivation_frame(with(kdf, [](Derivation &d) { d.hash = 9; }), 6, key, {}, {}, {}),
       kUnknownId},
      {"hash 0 (SHA-1)",
       derivation_frame(with(kdf, [](Derivation &d) { d.hash = 0; }), 6, key, {}, {}, {}),
       kUnknownId},
      {"CMAC with a 20-byte key",
       derivation_frame(with(kdf, [](Derivation &d) { d.prf = 2; }), 6, in_frame(Bytes(20, 1)), {},
                        {}, {}),
       kBadLength},
      {"no output bits",
       derivation_frame(with(kdf, [](Derivation &d) { d.out_bytes = 0; }), 6, key, {}, {}, {}),
       kBadLength},
      {"destination slot 16", derivation_frame(kdf, 16, key, {}, {}, {}), kUnknownId},
      {"input slot empty", derivation_frame(kdf, 6, in_slot(9, 128), {}, {}, {}), kEmptySlot},
      {"PBKDF with CMAC",
       derivation_frame(with(pbkdf, [](Derivation &d) { d.prf = 2; }), 6, key, {}, {}, {}),
       kUnknownId},
      {"PBKDF without iterations",
       derivation_frame(with(pbkdf, [](Derivation &d) { d.iterations = 0; }), 6, key, {}, {}, {}),
       kBadValue},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send(c.frame).status, c.status);
  }
  // A salt length above its 64-byte field.
  Frame long_salt = derivation_frame(kdf, 6, key, {}, Bytes(10, 1), {});
  // Relies on a later field overwriting an earlier one at the same offset: the salt remains 10
  // bytes, and only its length byte becomes 65.
  long_salt.fields.push_back({222, {65}});
  EXPECT_EQ(send(long_salt).status, kBadLength);
}

// ---- feature 7: elliptic curves ------------------------------------------------------------

TEST(EngineEc, SignaturesAndSharedSecretsAgreeWithOpenSSLOnEveryCurve) {
  EngineDevice dev;
  for (const Curve &curve : kCurves) {
    SCOPED_TRACE(curve.name);
    // The curve must be selected before any key is made. Slot 1 then gets a new key, replacing the
    // one from the curve before.
    ASSERT_EQ(send(set_curve(curve.id)).status, 0);
    ASSERT_EQ(send(gen_ephemeral(1)).status, 0);
    auto pub = public_key(kEphemeral, 1);
    ASSERT_TRUE(pub);
    ASSERT_EQ(pub->x.size(), curve.qlen);
    // OpenSSL's view of the device's key, built from the public point alone; it serves both to
    // verify signatures and as the ECDH peer further down.
    Pkey device_key = ec_public(curve, *pub);

    // An imported private key has OpenSSL's public key, as ephemeral and as static key.
    Pkey imported = ec_generate(curve);
    BIGNUM *d = nullptr;
    // This call allocates d, which then belongs to the test; BN_clear_free wipes the private value
    // as it frees it.
    ASSERT_EQ(EVP_PKEY_get_bn_param(imported.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    Bytes scalar = bn_bytes(d, curve.qlen);
    BN_clear_free(d);
    // Counted from whole bytes, so P-521 sends 528 bits, not 521.
    auto bits = static_cast<std::uint32_t>(8 * curve.qlen);
    for (std::uint8_t type : {kEphemeral, kStatic}) {
      ASSERT_EQ(send(import_plain(type, 2, bits, scalar)).status, 0);
      auto imported_pub = public_key(type, 2);
      ASSERT_TRUE(imported_pub);
      EXPECT_EQ(hex(imported_pub->x) + hex(imported_pub->y),
                hex(point_of(imported.get(), curve).x) + hex(point_of(imported.get(), curve).y));
    }

    // The device's signature verifies with OpenSSL, for digests shorter and
    // longer than the order.
    for (std::size_t digest_bytes : {std::size_t{20}, std::size_t{32}, std::size_t{64}}) {
      Bytes digest = random_bytes(digest_bytes);
      Answer a = send(sign(digest, kEphemeral, 1));
      ASSERT_EQ(a.status, 0);
      Point rs = signature_of(a);
      EXPECT_TRUE(verify_digest(device_key.get(), join_sig(rs), digest)) << digest_bytes;
      EXPECT_EQ(send(verify(rs, digest, *pub, curve.qlen)).status, 0);
      // One flipped bit leaves s in range, so the device has to do the full check and answer
      // kVerifyFailed, not kBadValue.
      rs.y.back() ^= 1;
      EXPECT_EQ(send(verify(rs, digest, *pub, curve.qlen)).status, kVerifyFailed);
    }

    // An OpenSSL signature verifies on the device; over another digest it does not.
    Pkey peer = ec_generate(curve);
    Point peer_pub = point_of(peer.get(), curve);
    Bytes digest = random_bytes(32);
    Point rs = split_sig(sign_digest(peer.get(), digest), curve.qlen);
    EXPECT_EQ(send(verify(rs, digest, peer_pub, curve.qlen)).status, 0);
    digest[0] ^= 0x80;
    EXPECT_EQ(send(verify(rs, digest, peer_pub, curve.qlen)).status, kVerifyFailed);

    // ECDH with two ephemeral keys: the x-coordinate of the shared point.
    Answer a = send(ecdh_2e(peer_pub, curve.qlen, 1));
    ASSERT_EQ(a.status, 0);
    // The same secret from the other side: the peer's private key with the device's public key.
    EXPECT_EQ(hex(slice(a.reply, 6, curve.qlen)), hex(ecdh(peer.get(), device_key.get())));
    // Return flag 0: the secret stays on the device.
    Frame unreturned = ecdh_2e(peer_pub, curve.qlen, 1);
    // Appended after the 1 that ecdh_2e wrote at 155, and so replaces it.
    unreturned.fields.push_back({155, {0}});
    a = send(unreturned);
    ASSERT_EQ(a.status, 0);
    // The status is still 0, so the whole 72-byte secret field must be zero, not just the first
    // qlen bytes.
    EXPECT_EQ(slice(a.reply, 6, 72), Bytes(72, 0));

    // Validation: a good point, a point off the curve.
    EXPECT_EQ(send(validate(peer_pub, curve.qlen)).status, 0);
    Point off = peer_pub;
    // For a given x only y and p - y are on the curve, so changing the lowest bit of y takes the
    // point off it.
    off.y.back() ^= 1;
    EXPECT_EQ(send(validate(off, curve.qlen)).status, kBadValue);
    // ECDH must check the peer's point itself and not depend on the caller having sent a validate
    // frame first.
    EXPECT_EQ(send(ecdh_2e(off, curve.qlen, 1)).status, kBadValue);
  }
}

TEST(EngineEc, StaticKeysComeFromTheSeedAndAgreeWithEphemeralAndStaticPeers) {
  EngineDevice dev;
  const Curve &curve = kCurves[0];
  Bytes salt = random_bytes(64), info = random_bytes(17);
  // Generates into slot 14 and returns x in hex, or an empty string if the key cannot be read. It
  // uses EXPECT because it returns a value.
  auto static_key = [&](const Bytes &s, const Bytes &i, std::uint8_t hash) {
    EXPECT_EQ(send(gen_static(14, 1, s, i, hash)).status, 0);
    auto pub = public_key(kStatic, 14);
    return pub ? hex(pub->x) : std::string();
  };
  std::string first = static_key(salt, info, 3);
  // Needed before the comparisons: an empty string here would let the inequality checks below pass
  // for the wrong reason.
  ASSERT_FALSE(first.empty());
  // Equal salt, info and hash must give the same key again. The calls after it change one input at
  // a time, except the last, which drops both salt and info.
  EXPECT_EQ(static_key(salt, info, 3), first);
  EXPECT_NE(static_key(salt, random_bytes(17), 3), first);
  EXPECT_NE(static_key(random_bytes(64), info, 3), first);
  EXPECT_NE(static_key(salt, info, 4), first);
  EXPECT_NE(static_key({}, {}, 3), first);
  EXPECT_EQ(send(gen_static(14, 2, salt, info, 3)).status, kUnknownId);
  EXPECT_EQ(send(gen_static(14, 1, salt, info, 9)).status, kUnknownId);
  EXPECT_EQ(send(gen_static(16, 1, salt, info, 3)).status, kUnknownId);

  // Ephemeral and static: Ze XOR Zs.
  ASSERT_EQ(send(gen_static(14, 1, salt, info, 3)).status, 0);
  ASSERT_EQ(send(gen_ephemeral(0)).status, 0);
  Pkey own_e = ec_public(curve, *public_key(kEphemeral, 0));
  Pkey own_s = ec_public(curve, *public_key(kStatic, 14));
  Pkey peer_e = ec_generate(curve), peer_s = ec_generate(curve);
  Answer a = send(ecdh_2e2s(point_of(peer_e.get(), curve), point_of(peer_s.get(), curve),
                            curve.qlen, 0, kStatic, 14));
  ASSERT_EQ(a.status, 0);
  // Each secret comes from a pair of the same kind, ephemeral with ephemeral and static with
  // static. The device returns their byte-wise XOR, for example 0xA5 and 0x0F give 0xAA.
  Bytes ze = ecdh(peer_e.get(), own_e.get()), zs = ecdh(peer_s.get(), own_s.get());
  for (std::size_t i = 0; i < ze.size(); ++i) ze[i] ^= zs[i];
  EXPECT_EQ(hex(slice(a.reply, 6, curve.qlen)), hex(ze));
}

TEST(EngineEc, Refusals) {
  EngineDevice dev;
  ASSERT_EQ(send(gen_ephemeral(1)).status, 0);
  Pkey peer = ec_generate(kCurves[0]);
  Point peer_pub = point_of(peer.get(), kCurves[0]);
  dev.put_key(kSymmetric, 2, Bytes(32, 1));
  Bytes digest(32, 5);
  struct Case {
    const char *what;
    Frame frame;
    int status;
  };
  // Slot 256 has a low byte of 0. Had the device read only that byte it would find slot 0 empty
  // and answer kEmptySlot, so kUnknownId shows that the full value is checked. Likewise qlen 48 is
  // a valid length, but not for P-256.
  const Case cases[] = {
      {"curve 4", set_curve(4), kUnknownId},
      {"ephemeral slot 16", gen_ephemeral(16), kUnknownId},
      {"caller nonce", sign(digest, kEphemeral, 1, 1), kUnknownId},
      {"sign with an empty slot", sign(digest, kEphemeral, 3), kEmptySlot},
      {"sign with a symmetric key", sign(digest, kSymmetric, 2), kUnknownId},
      {"sign with slot 256", sign(digest, kEphemeral, 256), kUnknownId},
      {"sign an empty digest", sign({}, kEphemeral, 1), kBadLength},
      {"validate with option 1", validate(peer_pub, 32, 1), kUnknownId},
      {"validate with qlen 48", validate(peer_pub, 48), kBadLength},
      {"ECDH with an empty slot", ecdh_2e(peer_pub, 32, 9), kEmptySlot},
      {"ECDH 2e2s with a symmetric static key", ecdh_2e2s(peer_pub, peer_pub, 32, 1, kSymmetric, 2),
       kUnknownId},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send(c.frame).status, c.status);
  }
  Frame long_digest = sign(digest, kEphemeral, 1);
  // Replaces only the length at 6. 65 is one more than the digest field holds, and the 32 digest
  // bytes stay as they were.
  long_digest.fields.push_back({6, u32(65)});
  EXPECT_EQ(send(long_digest).status, kBadLength);
  // A P-256 key does not serve on P-384.
  ASSERT_EQ(send(set_curve(1)).status, 0);
  EXPECT_EQ(send(sign(digest, kEphemeral, 1)).status, kBadLength);
}

// ---- feature 7: RSA -----------------------------------------------------------------------

struct Rsa {
  // key is for OpenSSL's side. n and d are the same key as big-endian bytes of full modulus
  // length, ready for the frames, as the device is sent the key with each request.
  Pkey key;
  Bytes n, d;
  std::uint32_t e;
};

Rsa rsa_key(std::size_t bits) {
  // The bit count is a variadic argument that OpenSSL reads as size_t, so the parameter must keep
  // that type.
  Rsa rsa{Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits)), {}, {}, 0};
  check(rsa.key != nullptr, "RSA keygen");
  BIGNUM *n = nullptr, *d = nullptr, *e = nullptr;
  check(EVP_PKEY_get_bn_param(rsa.key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(rsa.key.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
            EVP_PKEY_get_bn_param(rsa.key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1,
        "RSA parameters");
  // d can be shorter than n, so it is padded to the modulus length; the frame offsets assume equal
  // parts.
  rsa.n = bn_bytes(n, bits / 8);
  rsa.d = bn_bytes(d, bits / 8);
  rsa.e = static_cast<std::uint32_t>(BN_get_word(e));
  BN_clear_free(d);
  BN_free(n);
  BN_free(e);
  return rsa;
}

// n, d, msg and optionally extra follow a 20-byte head, each of modulus length l. The head gives
// their absolute offsets: for 1024 bits l is 128, n is at 20, d at 148, msg at 276 and extra at
// 404. The total is 22 + 3 * 128 = 406, or 534 with extra.
Frame rsa_sign(std::uint8_t type, const Rsa &rsa, const Bytes &msg,
               const std::optional<Bytes> &extra = std::nullopt) {
  std::size_t l = rsa.n.size();
  // Offsets take two bytes, low byte first: 276 is sent as 0x14, 0x01.
  auto at = [](std::size_t v) {
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  };
  return {7,
          10,
          static_cast<std::uint32_t>(22 + (extra ? 4 : 3) * l),
          {{6, {type}},
           {7, u32(rsa.e)},
           {11, {static_cast<std::uint8_t>(extra ? 1 : 0)}},
           {12, at(20)},
           {14, at(20 + l)},
           {16, at(20 + 2 * l)},
           {18, at(extra ? 20 + 3 * l : 0)},
           {20, rsa.n},
           {20u + l, rsa.d},
           {20u + 2 * l, msg},
           {20u + 3 * l, extra.value_or(Bytes{})}},
          static_cast<std::uint16_t>(l + 8)};
}

// The head is 17 bytes, with no private exponent to point at, and the order is signature, modulus,
// message: 17, 145 and 273 for 1024 bits, in a frame of 19 + 3 * 128 = 403.
Frame rsa_verify(std::uint8_t type, const Rsa &rsa, const Bytes &sig, const Bytes &msg) {
  std::size_t l = rsa.n.size();
  auto at = [](std::size_t v) {
    return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  };
  return {7,
          11,
          static_cast<std::uint32_t>(19 + 3 * l),
          {{6, {type}},
           {7, u32(rsa.e)},
           {11, at(17)},
           {13, at(17 + l)},
           {15, at(17 + 2 * l)},
           {17, sig},
           {17u + l, rsa.n},
           {17u + 2 * l, msg}}};
}

// Plain msg^d mod n. Without padding, msg must be exactly as long as the modulus and below it as a
// number, or OpenSSL refuses.
Bytes raw_rsa(EVP_PKEY *key, const Bytes &msg) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t n = 0;
  check(EVP_PKEY_sign_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
            EVP_PKEY_sign(ctx.get(), nullptr, &n, msg.data(), msg.size()) == 1,
        "raw RSA");
  Bytes out(n);
  check(EVP_PKEY_sign(ctx.get(), out.data(), &n, msg.data(), msg.size()) == 1, "raw RSA");
  return out;
}

TEST(EngineRsa, RawSignAndVerifyMatchOpenSSL) {
  EngineDevice dev;
  struct Case {
    std::uint8_t type;
    std::size_t bits;
  };
  // The type byte and the modulus size go together: 0 is 1024 bits and 1 is 2048.
  for (const Case &c : {Case{0, 1024}, Case{1, 2048}}) {
    SCOPED_TRACE(c.bits);
    Rsa rsa = rsa_key(c.bits);
    Bytes msg = random_bytes(c.bits / 8);
    // The modulus has its top bit set, so its first byte is at least 0x80 and a message starting
    // with 0x01 is smaller.
    msg[0] = 0x01;  // below n
    Bytes expected = raw_rsa(rsa.key.get(), msg);
    Answer a = send(rsa_sign(c.type, rsa, msg));
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(hex(slice(a.reply, 6, c.bits / 8)), hex(expected));
    // The extra block is random, yet the result must equal the one without it.
    a = send(rsa_sign(c.type, rsa, msg, random_bytes(c.bits / 8)));
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(hex(slice(a.reply, 6, c.bits / 8)), hex(expected));

    EXPECT_EQ(send(rsa_verify(c.type, rsa, expected, msg)).status, 0);
    Bytes other = msg;
    other.back() ^= 1;
    EXPECT_EQ(send(rsa_verify(c.type, rsa, expected, other)).status, kVerifyFailed);
    // A message equal to n is the smallest value out of range, so this tests the limit itself.
    EXPECT_EQ(send(rsa_sign(c.type, rsa, rsa.n)).status, kBadValue);
    EXPECT_EQ(send(rsa_verify(c.type, rsa, expected, Bytes(c.bits / 8, 0xFF))).status, kBadValue);
  }
  Rsa rsa = rsa_key(1024);
  Bytes msg(128, 1);
  Frame wrong_total = rsa_sign(0, rsa, msg);
  wrong_total.total -= 1;
  EXPECT_EQ(send(wrong_total).status, kBadPayload);
  Frame type_4 = rsa_sign(0, rsa, msg);
  // Overwrites only the type byte, so the length, which fits type 0, stays the same.
  type_4.fields.push_back({6, {4}});
  EXPECT_EQ(send(type_4).status, kUnknownId);
  Frame outside = rsa_sign(0, rsa, msg);
  outside.fields.push_back({16, {0xFF, 0x01}});  // msg at 511: past the frame
  EXPECT_EQ(send(outside).status, kBadLength);
  // 9 bytes do not even hold the head with the offsets, so the frame must be refused before any of
  // them is read.
  EXPECT_EQ(send({7, 10, 9, {{6, {0}}}}).status, kBadPayload);
}

// ---- arbitrary frames ----------------------------------------------------------------------

// Frames of the right lengths with arbitrary contents, biased towards the
// small values that pass the first checks: every one ends in a status the
// device documents (never the simulator's 0xFF for a failed handler), and the
// device keeps answering.
TEST(EngineFrames, ArbitraryContentsEndInADeviceStatus) {
  struct Sub {
    std::uint8_t feature, sub;
    std::uint32_t total;
    std::uint16_t reply;
  };
  // Totals are those of the frame builders where there is one, so the frames get past the length
  // check: 406 and 403 are RSA sign and verify for 1024 bits. The 12-byte RSA frame is shorter
  // than its head on purpose.
  const Sub subs[] = {
      {0, 1, 9, 40},    {0, 2, 9, 264},  {0, 3, 14, 264},   {0, 4, 270, 8},  {0, 5, 10, 9},
      {0, 6, 15, 8},    {0, 7, 269, 8},  {0, 9, 16, 8},     {1, 0, 86, 8},   {1, 1, 109, 8},
      {1, 2, 37, 80},   {1, 3, 14, 8},   {4, 0, 291, 8},    {4, 1, 290, 8},  {4, 2, 156, 8},
      {6, 0, 128, 8},   {6, 1, 58, 8},   {6, 2, 64, 140},   {7, 0, 9, 8},    {7, 1, 141, 8},
      {7, 2, 9, 8},     {7, 3, 10, 157}, {7, 4, 157, 8},    {7, 5, 158, 80}, {7, 6, 308, 80},
      {7, 7, 154, 156}, {7, 8, 372, 8},  {7, 10, 406, 136}, {7, 11, 403, 8}, {7, 10, 12, 8},
      {7, 11, 2070, 8},
  };
  EngineDevice dev;
  // Keys go into low slots of each type, so that the small slot numbers favoured below often find
  // one and the handlers run further than the empty-slot check.
  dev.put_key(kSymmetric, 0, Bytes(16, 1));
  dev.put_key(kSymmetric, 1, Bytes(32, 2));
  ASSERT_EQ(send(gen_ephemeral(0)).status, 0);
  ASSERT_EQ(send(gen_static(1, 1, {}, {}, 3)).status, 0);
  for (const Sub &sub : subs) {
    for (int round = 0; round < 40; ++round) {
      // The body runs from offset 6 up to the two closing bytes, hence 8 less than the total.
      Bytes body = random_bytes(sub.total - 8);
      Bytes bias = random_bytes(sub.total - 8);
      static const std::uint8_t kSmall[] = {0, 1, 2, 3, 0x10, 0x20, 0xFF};
      for (std::size_t i = 0; i < body.size(); ++i) {
        // About three quarters of the bytes, 192 of 256, become small values: a bias of 10 gives
        // index 3 and so the value 3, while a bias of 200 leaves the random byte alone.
        if (bias[i] < 192) body[i] = kSmall[bias[i] % 7];
      }
      Answer a = send({sub.feature, sub.sub, sub.total, {{6, body}}, sub.reply});
      SCOPED_TRACE(std::to_string(sub.feature) + "/" + std::to_string(sub.sub));
      // The contents are random on each run, so the message prints the whole body; it is the only
      // way to repeat a failing frame.
      ASSERT_TRUE(a.status == 0 || (a.status >= 0xE0 && a.status <= 0xEB) ||
                  a.status == kBadPayload)
          << std::hex << a.status << " for " << hex(body);
    }
  }
  // A plain request after all the rounds must still succeed, whatever keys and curve the random
  // frames left behind.
  EXPECT_EQ(send(set_curve(0)).status, 0);
}

}  // namespace
