// The simulator's PKCS#11 engine, continued: PIN changes, closing every
// session, attribute updates and object sizes, multi-part encryption,
// decryption and digesting, AES-CTR and RSA (PKCS#1 v1.5 and PSS), in raw
// frames; results checked with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "p11_sim_frames.h"
#include "p256_key.h"

namespace {

using namespace hexra::p11_sim_test;
using hexra::test::Pkey;

// The length and count fields of these frames are four bytes wide, so sizes are narrowed from
// size_t here. The data areas below hold 1500 bytes at most, so nothing is lost for data that fits
// a frame.
std::uint32_t len32(const Bytes &b) { return static_cast<std::uint32_t>(b.size()); }

// Each PIN has a fixed 128-byte field followed by its length: the old one at 266 with its length
// at 394, the new one at 398 with its length at 526. A PIN over 128 bytes would run into its own
// length field.
CK_RV set_pin(std::uint32_t s, const std::string &old_pin, const std::string &new_pin) {
  return rd32(exchange(p11(0x0A, 9, 532,
                           {{262, u32(s)},
                            {266, text(old_pin)},
                            {394, u32(len32(text(old_pin)))},
                            {398, text(new_pin)},
                            {526, u32(len32(text(new_pin)))}},
                           268)),
              262);
}

// The status stands after the session fields, at 278, not at 262. The state is copied out whatever
// the status is, so a caller should read it only after seeing CKR_OK; callers that only ask
// whether the handle is alive leave the pointer null.
CK_RV session_state(std::uint32_t s, std::uint32_t *state = nullptr) {
  Bytes r = exchange(p11(0x0B, 3, 268, {{262, u32(s)}}, 284));
  if (state != nullptr) *state = rd32(r, 266);
  return rd32(r, 278);
}

// The frame carries both the number of attributes (270) and the byte length of their records
// (274). Both come from the same vector, so they cannot disagree. The records have 1500 bytes of
// room, from 278 to 1778.
CK_RV set_attributes(std::uint32_t s, std::uint32_t object, const std::vector<Attr> &attrs) {
  Bytes recs = records(attrs);
  return rd32(exchange(p11(0x0D, 5, 1780,
                           {{262, u32(s)},
                            {266, u32(object)},
                            {270, u32(static_cast<std::uint32_t>(attrs.size()))},
                            {274, u32(len32(recs))},
                            {278, recs}},
                           268)),
              262);
}

// {size, rv}
std::pair<std::uint32_t, CK_RV> object_size(std::uint32_t s, std::uint32_t object) {
  // Here the size comes first and the status second, the reverse of update(). The size means
  // something only when the status is CKR_OK.
  Bytes r = exchange(p11(0x0D, 3, 272, {{262, u32(s)}, {266, u32(object)}}, 272));
  return {rd32(r, 262), rd32(r, 266)};
}

// An update with output (encryption, decryption): status first, then the
// output's length and bytes.
std::pair<Bytes, CK_RV> update(std::uint8_t feature, std::uint32_t s, const Bytes &part) {
  // The part's length goes out twice, at 266 and at 270, whereas status_update() fills only 270.
  // The part itself has room for 1500 bytes from 274.
  Bytes r = exchange(
      p11(feature, 2, 1776,
          {{262, u32(s)}, {266, u32(len32(part))}, {270, u32(len32(part))}, {274, part}}, 1772));
  // The reply's length is capped at 1500, the room between 270 and the end of the data area at
  // 1770. A wrong length from the engine then shows up as a failed comparison and not as a read
  // past the frame.
  return {slice(r, 270, std::min<std::uint32_t>(rd32(r, 266), 1500)), rd32(r, 262)};
}

// An update answered with its status alone (digesting, signing, verifying).
CK_RV status_update(std::uint8_t feature, std::uint32_t s, const Bytes &part) {
  // The reply is only 268 bytes long: the status at 262 and no data area. Features whose updates
  // return output must go through update() instead.
  return rd32(
      exchange(p11(feature, 2, 1776, {{262, u32(s)}, {270, u32(len32(part))}, {274, part}}, 268)),
      262);
}

// A final with output: the output's length and bytes, status last.
std::pair<Bytes, CK_RV> final_output(std::uint8_t feature, std::uint32_t s) {
  // The data area runs from 266 to 1766 and the status follows it at 1766, so the status is found
  // at the same place however short the output is. The cap of 1500 keeps the slice from running
  // into it.
  Bytes r = exchange(p11(feature, 4, 268, {{262, u32(s)}}, 1772));
  return {slice(r, 266, std::min<std::uint32_t>(rd32(r, 262), 1500)), rd32(r, 1766)};
}

// Splits `data` at the given sizes (the rest is the last part).
std::vector<Bytes> parts_of(const Bytes &data, std::vector<std::size_t> sizes) {
  // Gives one part more than there are sizes: 301 bytes split at {7, 33, 0, 100} become parts of
  // 7, 33, 0, 100 and 161 bytes. A size of 0 gives an empty part, which is how the tests send
  // empty updates.
  std::vector<Bytes> out;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    out.push_back(slice(data, at, n));
    at += n;
  }
  // The sizes must not add up to more than the data: the subtraction is unsigned and would wrap to
  // a huge length. If they add up to exactly the data's size, the last part is empty.
  out.push_back(slice(data, at, data.size() - at));
  return out;
}

// The host-side layout of a parameter struct, as the engine takes it.
template <class T>
Bytes param_bytes(const T &p) {
  // The bytes are those of the host's own struct, with its CK_ULONG width and any padding. This
  // suits only structs that hold their values directly; a pointer member would send an address in
  // place of the data.
  Bytes b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  return b;
}

Bytes ctr_param(const Bytes &counter) {
  // With 128 counter bits the whole block counts as one big-endian number, as it does in OpenSSL's
  // AES-CTR, so both sides carry alike. The counter must hold at least 16 bytes, since the copy
  // does not look at its size.
  CK_AES_CTR_PARAMS p{};
  p.ulCounterBits = 128;
  std::memcpy(p.cb, counter.data(), 16);
  return param_bytes(p);
}

// ---- OpenSSL side ----------------------------------------------------------------

Bytes openssl_cipher(const EVP_CIPHER *cipher, bool encrypt, const Bytes &key, const Bytes &iv,
                     const Bytes &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Padding adds at most one 16-byte block, so 32 spare bytes are enough for CBC and CTR alike.
  Bytes out(in.size() + 32);
  int n = 0;
  int m = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  // The final call writes behind the n bytes the update gave, and the result is cut to n + m. For
  // 301 bytes under CBC the update gives 288 and the final 16, so 304 in all; under CTR they give
  // 301 and 0.
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

Bytes openssl_digest(const EVP_MD *md, const Bytes &msg) {
  // The buffer is sized from the digest itself, 32 bytes for SHA-256 and 64 for SHA-512, so the
  // length EVP_Digest reports in n is not needed.
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr);
  return out;
}

Pkey rsa_public(const Bytes &modulus, const Bytes &exponent) {
  // Both numbers are read as big-endian bytes, the form in which PKCS#11 returns CKA_MODULUS and
  // CKA_PUBLIC_EXPONENT.
  BIGNUM *n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM *e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder only refers to n and e until this call copies them into params, so neither may be
  // freed earlier.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // On failure the returned Pkey is empty, and the test stops at its ASSERT_TRUE(key) before any
    // signature is checked.
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Pkey(key);
}

// An RSA signature over msg with SHA-256: PKCS#1 v1.5, or PSS with MGF1
// SHA-256 and a salt of `salt` bytes.
bool rsa_verifies(EVP_PKEY *key, const Bytes &msg, const Bytes &sig, bool pss, int salt) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed on its own.
  EVP_PKEY_CTX *pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1;
  if (ok && pss) {
    // The padding has to be set first, because OpenSSL accepts the MGF1 digest and the salt length
    // only for a key context already in PSS mode. Without these calls an RSA key verifies with
    // PKCS#1 v1.5, which is why `salt` plays no part when `pss` is false.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- tests -------------------------------------------------------------------------

class P11Operations : public P11Devices {};

TEST_F(P11Operations, SetPinThenLoginWithTheNewOne) {
  std::uint32_t s = ready_user_session();
  struct Case {
    const char *what;
    std::string old_pin, new_pin;
    CK_RV rv;
    std::string valid_after;  // the user PIN a new login takes
  };
  // The cases form a chain: each old PIN is the one the case before left valid, and the loop ends
  // with "user-abcd" in force. Reordering them breaks the later ones.
  for (const Case &c :
       {Case{"wrong old PIN", "user-0000", "user-5678", CKR_PIN_INCORRECT, kUserPin},
        Case{"old and new", kUserPin, "user-5678", CKR_OK, "user-5678"},
        Case{"changed again", "user-5678", "user-abcd", CKR_OK, "user-abcd"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(set_pin(s, c.old_pin, c.new_pin), c.rv);
    ASSERT_EQ(t_.logout(s), CKR_OK);
    // The PIN that must now fail is the old one after a change, but the proposed new one after a
    // refused change. In the first case that is "user-5678", which shows the failed request did
    // not take effect.
    const std::string rejected = c.rv == CKR_OK ? c.old_pin : c.new_pin;
    EXPECT_EQ(t_.login(s, CKU_USER, rejected), CKR_PIN_INCORRECT);
    ASSERT_EQ(t_.login(s, CKU_USER, c.valid_after), CKR_OK);
  }
  // The SO PIN, changed in an SO session.
  ASSERT_EQ(t_.logout(s), CKR_OK);
  // C_SetPIN changes the PIN of whoever is logged in, so the user has to log out and the SO log in
  // before the SO PIN can be changed.
  ASSERT_EQ(t_.login(s, CKU_SO, kSoPin), CKR_OK);
  EXPECT_EQ(set_pin(s, kSoPin, "so-changed"), CKR_OK);
  ASSERT_EQ(t_.logout(s), CKR_OK);
  EXPECT_EQ(t_.login(s, CKU_SO, kSoPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(t_.login(s, CKU_SO, "so-changed"), CKR_OK);
}

TEST_F(P11Operations, CloseAllSessionsEndsEveryOne) {
  std::uint32_t s = ready_user_session();
  auto [s2, rv] = t_.open_session();
  ASSERT_EQ(rv, CKR_OK);
  // Slot 1 does not exist. The check of s right after it shows that the refused request closed no
  // session.
  EXPECT_EQ(rd32(exchange(p11(0x0B, 2, 268, {{262, u32(1)}}, 268)), 262), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(session_state(s), CKR_OK);
  EXPECT_EQ(rd32(exchange(p11(0x0B, 2, 268, {{262, u32(0)}}, 268)), 262), CKR_OK);
  EXPECT_EQ(session_state(s), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(session_state(s2), CKR_SESSION_HANDLE_INVALID);
  // Closing a session that is already gone is an error, not a silent success.
  EXPECT_EQ(t_.close_session(s2), CKR_SESSION_HANDLE_INVALID);

  // A new session starts logged out.
  auto [s3, rv3] = t_.open_session();
  ASSERT_EQ(rv3, CKR_OK);
  std::uint32_t state = 0;
  ASSERT_EQ(session_state(s3, &state), CKR_OK);
  EXPECT_EQ(state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(t_.login(s3, CKU_USER, kUserPin), CKR_OK);
}

TEST_F(P11Operations, SetAttributeValueAndObjectSize) {
  std::uint32_t s = ready_user_session();
  // A session object (CKA_TOKEN false), created with a label and an ID so that the later checks
  // can tell old values from new ones.
  auto [h, rv] = t_.create(s, {ulong_attr(CKA_CLASS, CKO_SECRET_KEY),
                               ulong_attr(CKA_KEY_TYPE, CKK_AES),
                               bool_attr(CKA_TOKEN, false),
                               {CKA_LABEL, text("before")},
                               {CKA_ID, text("id-1")},
                               {CKA_VALUE, random_bytes(16)}});
  ASSERT_EQ(rv, CKR_OK);

  struct Case {
    const char *what;
    std::uint32_t object;
    std::vector<Attr> attrs;
    CK_RV rv;
  };
  // The second label and ID differ in length from the first for the ID: "id-1" has four bytes and
  // "id-22" five, so the update has to store a value of another size. The handle h + 1000 stands
  // for an object never issued.
  const std::vector<Case> cases = {
      {"label and id", h, {{CKA_LABEL, text("after")}, {CKA_ID, text("id-22")}}, CKR_OK},
      {"the class is fixed", h, {ulong_attr(CKA_CLASS, CKO_DATA)}, CKR_ATTRIBUTE_READ_ONLY},
      {"no such object", h + 1000, {{CKA_LABEL, text("x")}}, CKR_OBJECT_HANDLE_INVALID},
  };
  for (const Case &c : cases) EXPECT_EQ(set_attributes(s, c.object, c.attrs), c.rv) << c.what;
  EXPECT_EQ(t_.attribute(s, h, CKA_LABEL, 32).first, text("after"));
  EXPECT_EQ(t_.attribute(s, h, CKA_ID, 32).first, text("id-22"));
  // The search has to see the new label too, not only a direct read of the attribute.
  EXPECT_EQ(t_.find(s, {{CKA_LABEL, text("after")}}).size(), 1u);

  auto [size, size_rv] = object_size(s, h);
  EXPECT_EQ(size_rv, CKR_OK);
  // PKCS#11 leaves the exact meaning of an object's size to the token, so the test asks only that
  // it is not zero.
  EXPECT_NE(size, 0u);
  EXPECT_EQ(object_size(s, h + 1000).second, CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(object_size(s + 1000, h).second, CKR_SESSION_HANDLE_INVALID);
}

TEST_F(P11Operations, MultiPartCiphersAndDigestsMatchOpenSsl) {
  std::uint32_t s = ready_user_session();
  Bytes aes = random_bytes(16);
  auto [key, key_rv] = t_.create(s, {ulong_attr(CKA_CLASS, CKO_SECRET_KEY),
                                     ulong_attr(CKA_KEY_TYPE, CKK_AES),
                                     bool_attr(CKA_TOKEN, false),
                                     bool_attr(CKA_ENCRYPT, true),
                                     bool_attr(CKA_DECRYPT, true),
                                     {CKA_VALUE, aes}});
  ASSERT_EQ(key_rv, CKR_OK);
  Bytes iv = random_bytes(16);
  Bytes counter = random_bytes(16);
  counter[15] = 0xFE;  // the counter carries within the message
  // 301 is no multiple of 16, so CBC has a partial last block to pad and CTR ends inside a
  // keystream block.
  Bytes msg = random_bytes(301);
  Bytes cbc = openssl_cipher(EVP_aes_128_cbc(), true, aes, iv, msg);
  Bytes ctr = openssl_cipher(EVP_aes_128_ctr(), true, aes, counter, msg);

  struct Case {
    const char *what;
    std::uint8_t feature;
    CK_MECHANISM_TYPE mech;
    Bytes param, input, expected;
    std::vector<std::size_t> parts;  // sizes of all but the last update
  };
  // The sizes cut across the 16-byte blocks on purpose and include empty updates. CTR encryption
  // at {1, 30, 200} stops after bytes 1, 31 and 231, each in the middle of a keystream block, so
  // the engine must remember its position between updates. The last part is whatever remains, here
  // 70 bytes.
  const std::vector<Case> cases = {
      {"CBC-PAD encryption", 0x10, CKM_AES_CBC_PAD, iv, msg, cbc, {7, 33, 0, 100}},
      {"CBC-PAD decryption", 0x11, CKM_AES_CBC_PAD, iv, cbc, msg, {16, 5, 160}},
      {"CTR encryption", 0x10, CKM_AES_CTR, ctr_param(counter), msg, ctr, {1, 30, 200}},
      {"CTR decryption", 0x11, CKM_AES_CTR, ctr_param(counter), ctr, msg, {64, 64}},
      {"SHA-256", 0x12, CKM_SHA256, {}, msg, openssl_digest(EVP_sha256(), msg), {10, 0, 250}},
      {"SHA-512", 0x12, CKM_SHA512, {}, msg, openssl_digest(EVP_sha512(), msg), {128}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(t_.init(c.feature, s, c.mech, key, c.param), CKR_OK);
    Bytes out;
    for (const Bytes &part : parts_of(c.input, c.parts)) {
      // Digest updates produce no output, so their reply has the short status-only layout and must
      // be read by status_update().
      if (c.feature == 0x12) {
        ASSERT_EQ(status_update(c.feature, s, part), CKR_OK);
        continue;
      }
      auto [piece, rv] = update(c.feature, s, part);
      ASSERT_EQ(rv, CKR_OK);
      // How much each update returns is left open, since a block cipher may hold bytes back until
      // a block is complete. Only the joined output, with the final's bytes added, is compared.
      out = concat(out, piece);
    }
    auto [last, rv] = final_output(c.feature, s);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(concat(out, last), c.expected);
    // The operation is over: another final finds none.
    EXPECT_EQ(final_output(c.feature, s).second, CKR_OPERATION_NOT_INITIALIZED);

    // The same in one call.
    ASSERT_EQ(t_.init(c.feature, s, c.mech, key, c.param), CKR_OK);
    auto [whole, whole_rv] = t_.single(c.feature, s, c.input);
    EXPECT_EQ(whole_rv, CKR_OK);
    EXPECT_EQ(whole, c.expected);
  }

  // An update outside an operation, and a CBC-PAD ciphertext that cannot end.
  EXPECT_EQ(update(0x10, s, msg).second, CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(t_.init(0x11, s, CKM_AES_CBC_PAD, key, iv), CKR_OK);
  // 20 bytes are one whole block and four bytes of the next. The update accepts them, as more
  // could follow; only the final can tell that the ciphertext does not end on a block.
  ASSERT_EQ(update(0x11, s, slice(cbc, 0, 20)).second, CKR_OK);
  EXPECT_EQ(final_output(0x11, s).second, CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(P11Operations, RsaKeyPairSignaturesVerifyWithOpenSsl) {
  std::uint32_t s = ready_user_session();
  // The public template has four records and the private one three. They are sent back to back in
  // one area, and the counts at 274 and 278 say where the first ends, so a record added here needs
  // its count raised too.
  Bytes pub = records({ulong_attr(CKA_MODULUS_BITS, 2048),
                       {CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01}},
                       bool_attr(CKA_TOKEN, false),
                       bool_attr(CKA_VERIFY, true)});
  Bytes priv = records(
      {bool_attr(CKA_TOKEN, false), bool_attr(CKA_SIGN, true), bool_attr(CKA_PRIVATE, true)});
  Bytes area = concat(pub, priv);
  Bytes pair = exchange(p11(0x0C, 1, 1788,
                            {{262, u32(s)},
                             {266, u32(CKM_RSA_PKCS_KEY_PAIR_GEN)},
                             {270, u32(0)},
                             {274, u32(4)},
                             {278, u32(3)},
                             {282, u32(len32(area))},
                             {286, area}},
                            276));
  ASSERT_EQ(rd32(pair, 270), CKR_OK);
  std::uint32_t pub_key = rd32(pair, 262);
  std::uint32_t priv_key = rd32(pair, 266);
  // A status of CKR_OK is not enough: when the handle table is full the device still answers
  // CKR_OK and puts kNoRoom in place of a handle.
  ASSERT_NE(pub_key, kNoRoom);
  ASSERT_NE(priv_key, kNoRoom);
  auto [modulus, n_rv] = t_.attribute(s, pub_key, CKA_MODULUS, 512);
  ASSERT_EQ(n_rv, CKR_OK);
  // 2048 bits are 256 bytes, which is also the length each signature must have.
  ASSERT_EQ(modulus.size(), 256u);
  auto [exponent, e_rv] = t_.attribute(s, pub_key, CKA_PUBLIC_EXPONENT, 16);
  ASSERT_EQ(e_rv, CKR_OK);
  Pkey key = rsa_public(modulus, exponent);
  ASSERT_TRUE(key);

  Bytes msg = random_bytes(200);
  Bytes digest = openssl_digest(EVP_sha256(), msg);
  // DigestInfo of SHA-256, for raw PKCS#1 v1.5 signing.
  const Bytes digest_info_prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The last member is the salt length in bytes. It must match the `salt` given to rsa_verifies(),
  // because the verifier is told the exact length and rejects any other.
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_RSA_PKCS_PSS_PARAMS pss_short_salt{CKM_SHA256, CKG_MGF1_SHA256, 0};
  struct Case {
    const char *what;
    CK_MECHANISM_TYPE mech;
    Bytes param, data;  // what the device is given
    bool pss;
    int salt;
    bool in_parts;
  };
  // `data` is what the device gets and may be the message, its digest or a DigestInfo; OpenSSL
  // gets msg in each case. The raw and digest cases thus show that the device does not hash a
  // second time.
  const std::vector<Case> cases = {
      {"PKCS#1 v1.5 with SHA-256", CKM_SHA256_RSA_PKCS, {}, msg, false, 0, false},
      {"PKCS#1 v1.5 with SHA-256, in parts", CKM_SHA256_RSA_PKCS, {}, msg, false, 0, true},
      {"raw PKCS#1 v1.5 over a DigestInfo",
       CKM_RSA_PKCS,
       {},
       concat(digest_info_prefix, digest),
       false,
       0,
       false},
      {"PSS with SHA-256", CKM_SHA256_RSA_PKCS_PSS, param_bytes(pss), msg, true, 32, false},
      {"PSS with SHA-256, in parts", CKM_SHA256_RSA_PKCS_PSS, param_bytes(pss), msg, true, 32,
       true},
      {"PSS without salt", CKM_SHA256_RSA_PKCS_PSS, param_bytes(pss_short_salt), msg, true, 0,
       false},
      {"PSS over a digest", CKM_RSA_PKCS_PSS, param_bytes(pss), digest, true, 32, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(t_.init(0x0E, s, c.mech, priv_key, c.param), CKR_OK);
    Bytes sig;
    if (c.in_parts) {
      // The 200-byte message goes out as 50, 0, 99 and 51 bytes, so an empty update in the middle
      // must leave the running hash unchanged.
      for (const Bytes &part : parts_of(c.data, {50, 0, 99})) {
        ASSERT_EQ(status_update(0x0E, s, part), CKR_OK);
      }
      auto [out, rv] = final_output(0x0E, s);
      ASSERT_EQ(rv, CKR_OK);
      sig = out;
    } else {
      auto [out, rv] = t_.single(0x0E, s, c.data);
      ASSERT_EQ(rv, CKR_OK);
      sig = out;
    }
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(rsa_verifies(key.get(), msg, sig, c.pss, c.salt));

    // The token verifies its own signature and refuses a changed one.
    ASSERT_EQ(t_.init(0x0F, s, c.mech, pub_key, c.param), CKR_OK);
    EXPECT_EQ(t_.verify(s, c.data, sig), CKR_OK);
    // One flipped bit is enough to spoil the signature. The verification before it ended its
    // operation, whatever its result, so a new init is needed for this one.
    sig[100] ^= 0x40;
    ASSERT_EQ(t_.init(0x0F, s, c.mech, pub_key, c.param), CKR_OK);
    EXPECT_EQ(t_.verify(s, c.data, sig), CKR_SIGNATURE_INVALID);
  }
  // A PSS parameter of the wrong size starts no operation.
  EXPECT_NE(t_.init(0x0E, s, CKM_SHA256_RSA_PKCS_PSS, priv_key, Bytes(7, 0)), CKR_OK);
  // The refused init must leave nothing behind: a signature asked for now finds no operation,
  // rather than one with a half-read parameter.
  EXPECT_EQ(t_.single(0x0E, s, msg).second, CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
