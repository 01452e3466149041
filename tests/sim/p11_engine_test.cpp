// The simulator's PKCS#11 engine (features 0x0A-0x13) in raw frames through
// libhexra: every request is built here from its layout (the tag at [6], the
// arguments from [262]), replies are read at their fixed offsets, and
// signatures, digests and ciphertexts are checked with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hexra/link.h"
#include "hexra_p11_tag.h"
#include "p11_sim_frames.h"
#include "p256_key.h"

namespace {

using namespace hexra::p11_sim_test;

// ---- OpenSSL side ----------------------------------------------------------------

using hexra::test::Pkey;

// A P-256 public key from CKA_EC_POINT (a DER OCTET STRING of the point).
Pkey p256_public(const Bytes &ec_point) {
  // A P-256 point is 65 bytes uncompressed, and the OCTET STRING header adds two (tag and length),
  // giving 67. Any other size is passed on unchanged, so a bare point is taken too.
  const Bytes point = ec_point.size() == 67 ? slice(ec_point, 2, 65) : ec_point;
  return hexra::test::p256_public_key(point);
}

// Verifies a raw r||s signature over msg with SHA-256.
bool openssl_verifies(EVP_PKEY *key, const Bytes &msg, const Bytes &rs) {
  // The size check comes first because the next lines read exactly 32 bytes for r and 32 for s.
  if (key == nullptr || rs.size() != 64) return false;
  ECDSA_SIG *sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them and they need no BN_free of
  // their own.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char *der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, while PKCS#11 uses the bare r||s, hence the
  // conversion. As der starts out null, OpenSSL allocates the buffer, and OPENSSL_free has to
  // release it.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// The message is hashed in one call and the result is always 32 bytes, so n is only there to
// satisfy the interface.
Bytes sha256(const Bytes &msg) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Bytes aes_cbc_pad(const Bytes &key, const Bytes &iv, const Bytes &msg) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // PKCS#7 padding adds between 1 and 16 bytes, so one spare block is enough. For 45 bytes the
  // update gives 32 and the final 16, and the result is cut to 48.
  Bytes out(msg.size() + 16);
  int n = 0;
  int m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), static_cast<int>(msg.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// AES key wrap (RFC 3394) of key under kek.
Bytes aes_wrap(const Bytes &kek, const Bytes &key) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // OpenSSL asks for this flag, set before the init call, when a wrap cipher is used through EVP.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Wrapping adds one 8-byte block for the integrity check, so a 16-byte key becomes 24 bytes. The
  // key's length must be a multiple of 8.
  Bytes out(key.size() + 8);
  int n = 0;
  int m = 0;
  // No IV is passed, so OpenSSL uses the default initial value of RFC 3394, the one the token must
  // use as well for the results to match.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &n, key.data(), static_cast<int>(key.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// ---- tests -------------------------------------------------------------------------

TEST_F(P11Devices, TokenInitPinsAndLogin) {
  // Read before anything else is set up: once ready_user_session() has initialised the token, the
  // unwritten state can no longer be seen.
  Bytes info = t_.token_info();
  EXPECT_EQ(slice(info, 266, 32), Bytes(32, 0xFF)) << "a new device's token is unwritten";
  EXPECT_EQ(t_.open_session().second, CKR_TOKEN_NOT_RECOGNIZED);

  std::uint32_t s = ready_user_session();
  info = t_.token_info();
  // PKCS#11 text fields have a fixed width, are filled up with blanks and carry no terminating
  // zero, so the comparison covers all 32 bytes, blanks included.
  Bytes label(32, ' ');
  std::memcpy(label.data(), "alpha", 5);
  EXPECT_EQ(slice(info, 266, 32), label);
  // The device names itself, before and after initialisation.
  Bytes manufacturer(32, ' '), model(16, ' ');
  std::memcpy(manufacturer.data(), "Hexra", 5);
  std::memcpy(model.data(), "Hexra HSM", 9);
  EXPECT_EQ(slice(info, 298, 32), manufacturer);
  EXPECT_EQ(slice(info, 330, 16), model);
  // The user PIN flag is a separate bit, since a token can be initialised by the SO and still have
  // no user PIN.
  EXPECT_TRUE(rd32(info, 362) & CKF_TOKEN_INITIALIZED);
  EXPECT_TRUE(rd32(info, 362) & CKF_USER_PIN_INITIALIZED);

  Bytes session_info = exchange(p11(0x0B, 3, 268, {{262, u32(s)}}, 284));
  EXPECT_EQ(rd32(session_info, 278), CKR_OK);
  EXPECT_EQ(rd32(session_info, 266), CKS_RW_USER_FUNCTIONS);

  // The logout has to come first, because a login while the user is already logged in would be
  // refused for that reason and would not test the PIN.
  EXPECT_EQ(t_.logout(s), CKR_OK);
  EXPECT_EQ(t_.login(s, CKU_USER, "user-9999"), CKR_PIN_INCORRECT);
  EXPECT_EQ(t_.login(s, CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(t_.close_session(s), CKR_OK);
  // The second close uses the same handle and shows that a closed session's handle is dead.
  EXPECT_EQ(t_.close_session(s), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(P11Devices, SlotAndMechanisms) {
  // The first argument is a single byte, so the second starts at the odd offset 263. The reply
  // holds the slot number at 262, the number of slots at 266 and the status at 270: one slot,
  // numbered 0.
  Bytes list = exchange(p11(0x0A, 0, 269, {{262, {1}}, {263, u32(1)}}, 276));
  EXPECT_EQ(rd32(list, 262), 0u);
  EXPECT_EQ(rd32(list, 266), 1u);
  EXPECT_EQ(rd32(list, 270), CKR_OK);

  // The list has room for 128 entries of four bytes, from 262 to 774, where the count stands,
  // followed by the status at 778.
  Bytes mechs = exchange(p11(0x0A, 5, 272, {{262, u32(0)}, {266, u32(0)}}, 784));
  ASSERT_EQ(rd32(mechs, 778), CKR_OK);
  std::set<std::uint32_t> offered;
  for (std::uint32_t i = 0; i < rd32(mechs, 774); ++i) offered.insert(rd32(mechs, 262 + 4 * i));
  // These have to be offered, but the list may hold others, so a new mechanism does not break the
  // test.
  for (CK_MECHANISM_TYPE m :
       {CKM_SHA256, CKM_AES_CBC_PAD, CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_ECDH1_DERIVE,
        CKM_ECDSA_SHA256, CKM_ECDSA_SHA512, CKM_RSA_PKCS_PSS, CKM_AES_CTR}) {
    EXPECT_TRUE(offered.count(static_cast<std::uint32_t>(m))) << std::hex << m;
  }
  EXPECT_FALSE(offered.count(CKM_AES_GCM)) << "its parameter holds pointers";

  struct Case {
    CK_MECHANISM_TYPE type;
    CK_RV rv;
  };
  for (const Case &c : {Case{CKM_ECDSA_SHA256, CKR_OK}, Case{CKM_AES_GCM, CKR_MECHANISM_INVALID},
                        Case{CKM_RSA_PKCS_OAEP, CKR_MECHANISM_INVALID}}) {
    Bytes info = exchange(
        p11(0x0A, 6, 272, {{262, u32(0)}, {266, u32(static_cast<std::uint32_t>(c.type))}}, 280));
    EXPECT_EQ(rd32(info, 274), c.rv) << std::hex << c.type;
    if (c.rv == CKR_OK) {
      // The mask leaves the other flags open; only the hardware and signing bits must both be set.
      EXPECT_EQ(rd32(info, 270) & (CKF_HW | CKF_SIGN), CKF_HW | CKF_SIGN) << "done by the device";
    }
  }
  // The mechanism is a valid one this time, so that the only reason to refuse is the slot number.
  Bytes other_slot = exchange(p11(0x0A, 6, 272, {{262, u32(1)}, {266, u32(CKM_ECDSA)}}, 280));
  EXPECT_EQ(rd32(other_slot, 274), CKR_SLOT_ID_INVALID);
}

TEST_F(P11Devices, RequestsWithoutTheTagAreRefused) {
  struct Case {
    const char *what;
    Bytes tag;
  };
  // The tag field runs from 6 to 262, so it is 256 bytes long. Setting its last byte keeps the
  // right word at the front and shows that the engine looks beyond it.
  Bytes trailing = tag_word(HEXRA_P11_TAG);
  trailing[255] = 1;
  for (const Case &c : {Case{"another word", tag_word("zzzzz")}, Case{"no word", Bytes(256, 0)},
                        Case{"bytes after the word", trailing}}) {
    // The frame is put together by hand because p11() takes no tag as an argument. The refusal is
    // read from the frame's status, not from a CK_RV in the payload: the request never reaches a
    // PKCS#11 function.
    Frame f{0x0A, 0, 269, {{6, c.tag}, {262, {1}}}, 276};
    EXPECT_EQ(send(f).status, kWrongRequestTag) << c.what;
  }
  // The same request with the right tag but 270 bytes in place of 269: a length that does not fit
  // the function is refused as a whole.
  EXPECT_EQ(send(p11(0x0A, 0, 270, {}, 276)).status, kBadPayload);
  EXPECT_EQ(send(p11(0x0A, 3, 268, {}, 268)).status, kUnknownSub);
}

TEST_F(P11Devices, ObjectsSearchAndHandles) {
  std::uint32_t s = ready_user_session();
  // Collects the handles issued in this test, including those of objects destroyed later, so a
  // handle that comes back for another object is caught.
  std::set<std::uint32_t> handles;
  // 300 objects take the count past 255, the value the device uses for "no room". No real object
  // may get that number as its handle, which the check against kNoRoom covers.
  for (int i = 0; i < 300; ++i) {
    auto [h, rv] = t_.create(s, {ulong_attr(CKA_CLASS, CKO_DATA),
                                 bool_attr(CKA_TOKEN, false),
                                 {CKA_LABEL, text("n" + std::to_string(i))},
                                 {CKA_VALUE, text("value " + std::to_string(i))}});
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_NE(h, kNoRoom);
    EXPECT_TRUE(handles.insert(h).second) << "handle " << h << " issued twice";
  }
  std::vector<std::uint32_t> found = t_.find(s, {{CKA_LABEL, text("n254")}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(t_.attribute(s, found[0], CKA_VALUE, 64).first, text("value 254"));
  auto [cls, rv] = t_.attribute(s, found[0], CKA_CLASS, 8);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(cls, u32(CKO_DATA)) << "CK_ULONG attributes go out as 4 bytes";
  // "value 254" has nine bytes and does not fit in the four allowed. The answer must be an error,
  // not a shortened value.
  EXPECT_EQ(t_.attribute(s, found[0], CKA_VALUE, 4).second, CKR_BUFFER_TOO_SMALL);

  EXPECT_EQ(rd32(exchange(p11(0x0D, 2, 272, {{262, u32(s)}, {266, u32(found[0])}}, 268)), 262),
            CKR_OK);
  EXPECT_TRUE(t_.find(s, {{CKA_LABEL, text("n254")}}).empty());
  // The destroyed object has to be gone by its handle as well as in a search.
  EXPECT_EQ(t_.attribute(s, found[0], CKA_VALUE, 64).second, CKR_OBJECT_HANDLE_INVALID);

  // Filling the table: the device answers 255 (with CKR_OK) and keeps no
  // object; a destroyed object makes room again.
  std::uint32_t refused = 0;
  // The bound ends the loop if the table never fills; `refused` then stays 0 and the assertion
  // after the loop reports it.
  for (int i = 0; i < 4096 && refused == 0; ++i) {
    auto [h, fill_rv] = t_.create(
        s,
        {ulong_attr(CKA_CLASS, CKO_DATA), bool_attr(CKA_TOKEN, false), {CKA_LABEL, text("fill")}});
    // Holds for the refused object too, so the handle is the only sign of a full table.
    ASSERT_EQ(fill_rv, CKR_OK);
    if (h == kNoRoom) {
      refused = 1;
    } else {
      // The set still contains the handle of the destroyed "n254", so giving that number to a new
      // object would fail here.
      ASSERT_TRUE(handles.insert(h).second) << "handle " << h << " issued twice";
    }
  }
  ASSERT_EQ(refused, 1u) << "the handle table never filled";
  // The set is sorted, so this is the largest handle issued so far. Destroying its object frees
  // one place, which the next create must be able to use.
  std::uint32_t last = *handles.rbegin();
  ASSERT_EQ(rd32(exchange(p11(0x0D, 2, 272, {{262, u32(s)}, {266, u32(last)}}, 268)), 262), CKR_OK);
  auto [again, again_rv] = t_.create(
      s, {ulong_attr(CKA_CLASS, CKO_DATA), bool_attr(CKA_TOKEN, false), {CKA_LABEL, text("last")}});
  EXPECT_EQ(again_rv, CKR_OK);
  EXPECT_NE(again, kNoRoom);
}

TEST_F(P11Devices, SignDigestEncryptRandom) {
  std::uint32_t s = ready_user_session();
  // An EC P-256 key pair on the token.
  Bytes pub = records({{CKA_EC_PARAMS, kP256Oid}, bool_attr(CKA_VERIFY, true)});
  Bytes priv = records({bool_attr(CKA_SIGN, true), bool_attr(CKA_PRIVATE, true)});
  // Both templates share one area, public records first. The counts at 274 and 278, two each, tell
  // the engine where the private ones begin.
  Bytes area = concat(pub, priv);
  Bytes pair = exchange(p11(0x0C, 1, 1788,
                            {{262, u32(s)},
                             {266, u32(CKM_EC_KEY_PAIR_GEN)},
                             {270, u32(0)},
                             {274, u32(2)},
                             {278, u32(2)},
                             {282, u32(static_cast<std::uint32_t>(area.size()))},
                             {286, area}},
                            276));
  ASSERT_EQ(rd32(pair, 270), CKR_OK);
  std::uint32_t pub_key = rd32(pair, 262);
  std::uint32_t priv_key = rd32(pair, 266);
  // The public point is read back from the token so that OpenSSL can check the signatures without
  // ever having the private key.
  auto [point, point_rv] = t_.attribute(s, pub_key, CKA_EC_POINT, 128);
  ASSERT_EQ(point_rv, CKR_OK);
  Pkey key = p256_public(point);
  ASSERT_TRUE(key);

  Bytes msg = random_bytes(300);
  struct SignCase {
    const char *what;
    CK_MECHANISM_TYPE mech;
    Bytes data;  // what the device is given
  };
  // CKM_ECDSA signs the digest it is given, while CKM_ECDSA_SHA256 hashes the message itself. Both
  // come to a signature over SHA-256 of msg, so the same OpenSSL check serves both.
  for (const SignCase &c : {SignCase{"ECDSA over a digest", CKM_ECDSA, sha256(msg)},
                            SignCase{"ECDSA with SHA-256", CKM_ECDSA_SHA256, msg}}) {
    ASSERT_EQ(t_.init(0x0E, s, c.mech, priv_key), CKR_OK) << c.what;
    auto [sig, rv] = t_.single(0x0E, s, c.data);
    ASSERT_EQ(rv, CKR_OK) << c.what;
    EXPECT_TRUE(openssl_verifies(key.get(), msg, sig)) << c.what;
    ASSERT_EQ(t_.init(0x0F, s, c.mech, pub_key), CKR_OK) << c.what;
    EXPECT_EQ(t_.verify(s, c.data, sig), CKR_OK) << c.what;
    // Byte 5 lies in r, the first 32 bytes of the signature. The length stays 64, so the refusal
    // is about the value and not the format.
    sig[5] ^= 1;
    // A verification ends its operation whether it succeeds or fails, so each one needs its own
    // init.
    ASSERT_EQ(t_.init(0x0F, s, c.mech, pub_key), CKR_OK) << c.what;
    EXPECT_EQ(t_.verify(s, c.data, sig), CKR_SIGNATURE_INVALID) << c.what;
  }
  EXPECT_EQ(t_.init(0x0E, s, CKM_AES_GCM, priv_key), CKR_MECHANISM_INVALID);

  // ECDSA with SHA-256 in parts: update, update, final.
  ASSERT_EQ(t_.init(0x0E, s, CKM_ECDSA_SHA256, priv_key), CKR_OK);
  // slice() takes a start and a length, so the parts are bytes 0 to 99 and 100 to 299, together
  // the whole message.
  for (const Bytes &part : {slice(msg, 0, 100), slice(msg, 100, 200)}) {
    std::uint32_t n = static_cast<std::uint32_t>(part.size());
    Bytes r = exchange(p11(0x0E, 2, 1776, {{262, u32(s)}, {270, u32(n)}, {274, part}}, 268));
    ASSERT_EQ(rd32(r, 262), CKR_OK);
  }
  Bytes final = exchange(p11(0x0E, 4, 268, {{262, u32(s)}}, 1772));
  ASSERT_EQ(rd32(final, 1766), CKR_OK);
  // The length at 262 is applied before checking, and openssl_verifies() accepts exactly 64 bytes,
  // so a wrong length fails as well.
  EXPECT_TRUE(openssl_verifies(key.get(), msg, slice(final, 266, rd32(final, 262))));

  // Digest.
  ASSERT_EQ(t_.init(0x12, s, CKM_SHA256, 0), CKR_OK);
  // The digest needs no key, so the init before it passes 0 as the key handle.
  auto [digest, digest_rv] = t_.single(0x12, s, msg);
  EXPECT_EQ(digest_rv, CKR_OK);
  EXPECT_EQ(digest, sha256(msg));

  // AES-CBC with padding on an imported key, both ways.
  Bytes aes = random_bytes(16);
  Bytes iv = random_bytes(16);
  // The key is imported with a known value, so OpenSSL can encrypt with the same key and the
  // ciphertexts can be compared byte for byte.
  auto [aes_key, aes_rv] = t_.create(s, {ulong_attr(CKA_CLASS, CKO_SECRET_KEY),
                                         ulong_attr(CKA_KEY_TYPE, CKK_AES),
                                         bool_attr(CKA_TOKEN, false),
                                         bool_attr(CKA_ENCRYPT, true),
                                         bool_attr(CKA_DECRYPT, true),
                                         {CKA_VALUE, aes}});
  ASSERT_EQ(aes_rv, CKR_OK);
  // 45 bytes need three bytes of padding to reach 48, so both adding the padding and removing it
  // are tested.
  Bytes plain = random_bytes(45);
  ASSERT_EQ(t_.init(0x10, s, CKM_AES_CBC_PAD, aes_key, iv), CKR_OK);
  auto [cipher, enc_rv] = t_.single(0x10, s, plain);
  EXPECT_EQ(enc_rv, CKR_OK);
  EXPECT_EQ(cipher, aes_cbc_pad(aes, iv, plain));
  ASSERT_EQ(t_.init(0x11, s, CKM_AES_CBC_PAD, aes_key, iv), CKR_OK);
  auto [back, dec_rv] = t_.single(0x11, s, cipher);
  EXPECT_EQ(dec_rv, CKR_OK);
  EXPECT_EQ(back, plain);

  // Random.
  Bytes r = exchange(p11(0x13, 1, 272, {{262, u32(s)}, {266, u32(40)}}, 1772));
  EXPECT_EQ(rd32(r, 1766), CKR_OK);
  EXPECT_EQ(rd32(r, 262), 40u);
  // Forty random bytes that are all zero are too unlikely to matter, so this catches a reply whose
  // data was never filled in.
  EXPECT_NE(slice(r, 266, 40), Bytes(40, 0));
  // Zero bytes are no error; an unknown session still is.
  r = exchange(p11(0x13, 1, 272, {{262, u32(s)}, {266, u32(0)}}, 1772));
  EXPECT_EQ(rd32(r, 1766), CKR_OK);
  EXPECT_EQ(rd32(r, 262), 0u);
  r = exchange(p11(0x13, 1, 272, {{262, u32(s + 100)}, {266, u32(0)}}, 1772));
  EXPECT_EQ(rd32(r, 1766), CKR_SESSION_HANDLE_INVALID);
}

// A key-creating request of feature 0x0C: {handle, rv}.
std::pair<std::uint32_t, CK_RV> key_reply(const Bytes &r) { return {rd32(r, 262), rd32(r, 266)}; }

// Yields six records, and the derive requests state that count as a literal 6, so a change here
// has to be made there too. The secret is extractable and not sensitive because the tests read its
// value back.
std::vector<Attr> secret_template(CK_ULONG bytes) {
  return {ulong_attr(CKA_CLASS, CKO_SECRET_KEY), ulong_attr(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
          ulong_attr(CKA_VALUE_LEN, bytes),      bool_attr(CKA_TOKEN, false),
          bool_attr(CKA_SENSITIVE, false),       bool_attr(CKA_EXTRACTABLE, true)};
}

TEST_F(P11Devices, GenerateWrapUnwrapAndDerive) {
  std::uint32_t s = ready_user_session();

  // A generated AES key, extractable, wrapped under an imported AES key.
  Bytes gen = records({ulong_attr(CKA_VALUE_LEN, 16), bool_attr(CKA_TOKEN, false),
                       bool_attr(CKA_SENSITIVE, false), bool_attr(CKA_EXTRACTABLE, true)});
  auto [key, gen_rv] = key_reply(exchange(p11(0x0C, 0, 1784,
                                              {{262, u32(s)},
                                               {266, u32(CKM_AES_KEY_GEN)},
                                               {270, u32(0)},
                                               {274, u32(4)},
                                               {278, u32(static_cast<std::uint32_t>(gen.size()))},
                                               {282, gen}},
                                              272)));
  ASSERT_EQ(gen_rv, CKR_OK);
  // Reading CKA_VALUE works only because the template made the key extractable and not sensitive.
  // The value is needed to work out the expected wrapping with OpenSSL.
  auto [value, value_rv] = t_.attribute(s, key, CKA_VALUE, 32);
  ASSERT_EQ(value_rv, CKR_OK);
  ASSERT_EQ(value.size(), 16u);
  Bytes kek = random_bytes(16);
  auto [kek_handle, kek_rv] = t_.create(s, {ulong_attr(CKA_CLASS, CKO_SECRET_KEY),
                                            ulong_attr(CKA_KEY_TYPE, CKK_AES),
                                            bool_attr(CKA_TOKEN, false),
                                            bool_attr(CKA_WRAP, true),
                                            bool_attr(CKA_UNWRAP, true),
                                            {CKA_VALUE, kek}});
  ASSERT_EQ(kek_rv, CKR_OK);
  // Two handles go out: the wrapping key at 274 and the key to be wrapped at 278. Swapping them
  // would ask the token to wrap the imported key under the generated one.
  Bytes wrapped_reply = exchange(p11(0x0C, 2, 1788,
                                     {{262, u32(s)},
                                      {266, u32(CKM_AES_KEY_WRAP)},
                                      {270, u32(0)},
                                      {274, u32(kek_handle)},
                                      {278, u32(key)},
                                      {282, u32(0)}},
                                     1772));
  ASSERT_EQ(rd32(wrapped_reply, 1766), CKR_OK);
  Bytes wrapped = slice(wrapped_reply, 266, rd32(wrapped_reply, 262));
  // AES key wrap uses no random input, so the same two keys give the same 24 bytes on both sides
  // and a plain comparison will do.
  EXPECT_EQ(wrapped, aes_wrap(kek, value));

  Bytes unwrap_records =
      records({ulong_attr(CKA_CLASS, CKO_SECRET_KEY), ulong_attr(CKA_KEY_TYPE, CKK_AES),
               bool_attr(CKA_TOKEN, false), bool_attr(CKA_SENSITIVE, false),
               bool_attr(CKA_EXTRACTABLE, true)});
  // The wrapped key comes first and the template's records right behind it. The length at 278 (24
  // bytes here) marks the border, 282 counts the five records and 286 covers both together.
  Bytes unwrap_area = concat(wrapped, unwrap_records);
  auto [unwrapped, unwrap_rv] =
      key_reply(exchange(p11(0x0C, 3, 1792,
                             {{262, u32(s)},
                              {266, u32(CKM_AES_KEY_WRAP)},
                              {270, u32(0)},
                              {274, u32(kek_handle)},
                              {278, u32(static_cast<std::uint32_t>(wrapped.size()))},
                              {282, u32(5)},
                              {286, u32(static_cast<std::uint32_t>(unwrap_area.size()))},
                              {290, unwrap_area}},
                             272)));
  ASSERT_EQ(unwrap_rv, CKR_OK);
  // The template gave no length, so the 16 bytes must come from the unwrapped data itself.
  // Equality closes the circle: generated, wrapped, unwrapped.
  EXPECT_EQ(t_.attribute(s, unwrapped, CKA_VALUE, 32).first, value);

  // ECDH between two P-256 pairs on the token, with the flattened parameter:
  // both sides derive the same secret.
  std::vector<std::pair<std::uint32_t, Bytes>> pairs;  // private key, public point
  for (int i = 0; i < 2; ++i) {
    // Only the private half is marked for derivation. Both halves are session objects, so they
    // leave nothing behind on the token.
    Bytes area = concat(records({{CKA_EC_PARAMS, kP256Oid}, bool_attr(CKA_TOKEN, false)}),
                        records({bool_attr(CKA_DERIVE, true), bool_attr(CKA_TOKEN, false)}));
    Bytes pair = exchange(p11(0x0C, 1, 1788,
                              {{262, u32(s)},
                               {266, u32(CKM_EC_KEY_PAIR_GEN)},
                               {270, u32(0)},
                               {274, u32(2)},
                               {278, u32(2)},
                               {282, u32(static_cast<std::uint32_t>(area.size()))},
                               {286, area}},
                              276));
    ASSERT_EQ(rd32(pair, 270), CKR_OK);
    ASSERT_NE(rd32(pair, 262), kNoRoom);
    auto [point, point_rv] = t_.attribute(s, rd32(pair, 262), CKA_EC_POINT, 128);
    ASSERT_EQ(point_rv, CKR_OK);
    ASSERT_EQ(point.size(), 67u);
    // Keeps the private handle with the bare 65-byte point, without the two header bytes of the
    // OCTET STRING, because that is the form sent as the peer's public data.
    pairs.push_back({rd32(pair, 266), slice(point, 2, 65)});
  }
  std::vector<Bytes> secrets;
  for (std::size_t i = 0; i < 2; ++i) {
    // Each side uses the other's point: for i = 0 the peer is pair 1, for i = 1 it is pair 0.
    const Bytes &peer = pairs[1 - i].second;
    // The C struct holds pointers, which mean nothing to the device, so its content is written out
    // flat: the KDF, the length of the shared data (0, so none follows), the length of the public
    // point and the point itself. That makes 4 + 4 + 4 + 65 = 77 bytes.
    Bytes param = concat(concat(concat(u32(CKD_NULL), u32(0)), u32(65)), peer);
    Bytes recs = records(secret_template(32));
    // The parameter stands before the records in the same area; its size at 270 tells the engine
    // where the template starts.
    Bytes area = concat(param, recs);
    auto [derived, derive_rv] =
        key_reply(exchange(p11(0x0C, 4, 1788,
                               {{262, u32(s)},
                                {266, u32(CKM_ECDH1_DERIVE)},
                                {270, u32(static_cast<std::uint32_t>(param.size()))},
                                {274, u32(pairs[i].first)},
                                {278, u32(6)},
                                {282, u32(static_cast<std::uint32_t>(area.size()))},
                                {286, area}},
                               272)));
    ASSERT_EQ(derive_rv, CKR_OK);
    secrets.push_back(t_.attribute(s, derived, CKA_VALUE, 64).first);
  }
  // With CKD_NULL the secret is the x coordinate of the shared point as it is, which has 32 bytes
  // on P-256.
  EXPECT_EQ(secrets[0].size(), 32u);
  EXPECT_EQ(secrets[0], secrets[1]);

  struct Refused {
    const char *what;
    CK_MECHANISM_TYPE mech;
    Bytes param;
    CK_RV rv;
  };
  // The first parameter claims 70 bytes of point where 65 follow. The template's records come
  // right after it in the area, so the missing five bytes would be taken from them unless the
  // length is checked against the parameter's own size.
  for (const Refused &c :
       {Refused{"public length beyond the parameter", CKM_ECDH1_DERIVE,
                concat(concat(concat(u32(CKD_NULL), u32(0)), u32(70)), pairs[1].second),
                CKR_MECHANISM_PARAM_INVALID},
        Refused{"a mechanism not offered", CKM_AES_GCM, {}, CKR_MECHANISM_INVALID}}) {
    Bytes area = concat(c.param, records(secret_template(32)));
    EXPECT_EQ(key_reply(exchange(p11(0x0C, 4, 1788,
                                     {{262, u32(s)},
                                      {266, u32(static_cast<std::uint32_t>(c.mech))},
                                      {270, u32(static_cast<std::uint32_t>(c.param.size()))},
                                      {274, u32(pairs[0].first)},
                                      {278, u32(6)},
                                      {282, u32(static_cast<std::uint32_t>(area.size()))},
                                      {286, area}},
                                     272)))
                  .second,
              c.rv)
        << c.what;
  }
}

TEST_F(P11Devices, DevicesKeepTheirOwnTokensAndLogins) {
  std::uint32_t s = ready_user_session();
  // A token object, so it belongs to device A's stored token and not just to the session.
  ASSERT_EQ(t_.create(s, {ulong_attr(CKA_CLASS, CKO_DATA),
                          bool_attr(CKA_TOKEN, true),
                          {CKA_LABEL, text("only-on-a")}})
                .second,
            CKR_OK);

  use(b_);
  EXPECT_EQ(slice(t_.token_info(), 266, 32), Bytes(32, 0xFF));
  // Has to come before B opens a session of its own, since s might then be a valid number there
  // too.
  EXPECT_EQ(t_.login(s, CKU_USER, kUserPin), CKR_SESSION_HANDLE_INVALID)
      << "device A's session is unknown on device B";
  ASSERT_EQ(t_.init_token("other-so", "beta"), CKR_OK);
  auto [sb, rv] = t_.open_session();
  ASSERT_EQ(rv, CKR_OK);
  // B was initialised with another SO PIN, so A's must fail here; the two tokens share no PINs.
  EXPECT_EQ(t_.login(sb, CKU_SO, kSoPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(t_.login(sb, CKU_SO, "other-so"), CKR_OK);
  EXPECT_TRUE(t_.find(sb, {{CKA_LABEL, text("only-on-a")}}).empty());

  use(a_);
  // The old handle is used without a new login, so both the session and its place in A must have
  // been kept while B was in use.
  EXPECT_EQ(t_.find(s, {{CKA_LABEL, text("only-on-a")}}).size(), 1u)
      << "A's session and login outlived the interface being closed";
}

TEST_F(P11Devices, TokenObjectsAndPinsSurviveARestart) {
  std::uint32_t s = ready_user_session();
  // Stored on the token and private, so after the restart it can be found only once the user has
  // logged in again.
  ASSERT_EQ(t_.create(s, {ulong_attr(CKA_CLASS, CKO_DATA),
                          bool_attr(CKA_TOKEN, true),
                          bool_attr(CKA_PRIVATE, true),
                          {CKA_LABEL, text("kept")},
                          {CKA_VALUE, text("kept value")}})
                .second,
            CKR_OK);
  restart();
  auto [s2, rv] = t_.open_session();
  ASSERT_EQ(rv, CKR_OK);
  // The wrong PIN is tried first: a device that had lost its PIN and let anyone in would be caught
  // here, before the right one is used.
  EXPECT_EQ(t_.login(s2, CKU_USER, "wrong-pin"), CKR_PIN_INCORRECT);
  ASSERT_EQ(t_.login(s2, CKU_USER, kUserPin), CKR_OK);
  // The object is looked up by its label, as the handle given before the restart is not relied on
  // afterwards.
  std::vector<std::uint32_t> found = t_.find(s2, {{CKA_LABEL, text("kept")}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(t_.attribute(s2, found[0], CKA_VALUE, 64).first, text("kept value"));
}

}  // namespace
