// A PKCS#11 application's day through the real module and the simulator:
// token and PIN set-up, sessions, objects and search, keys at work, a restart,
// a second device and no device at all.
#include <algorithm>
#include <set>

#include "capture.h"
#include "module_day.h"

namespace hexra::day {
namespace {

// PKCS#11 token labels are a fixed 32 characters filled with blanks; a longer string would be cut
// here.
std::string padded(std::string s) {
  s.resize(32, ' ');
  return s;
}
// Takes the length explicitly because the text fields of PKCS#11 structures have no terminating
// NUL. Trailing blanks stay in the result, hence the comparisons with padded().
std::string text_of(const CK_UTF8CHAR *p, std::size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}
// The range is half-open. The end is capped at the size of b, but from is not: it must lie within
// b and not exceed to.
Bytes slice(const Bytes &b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

// Adds encryption and key helpers to the fixture. They check return codes with EXPECT, which
// records a failure and lets the test go on, so a helper still returns a value after a failed
// call.
class ModuleDayTest : public ModuleDay {
 protected:
  // Encryption or decryption, the two share their call shapes.
  struct Direction {
    CK_C_EncryptInit init;
    CK_C_Encrypt one_shot;
    CK_C_EncryptUpdate update;
    CK_C_EncryptFinal final;
  };
  Direction encrypting() const {
    return {p11_->C_EncryptInit, p11_->C_Encrypt, p11_->C_EncryptUpdate, p11_->C_EncryptFinal};
  }
  Direction decrypting() const {
    return {p11_->C_DecryptInit, p11_->C_Decrypt, p11_->C_DecryptUpdate, p11_->C_DecryptFinal};
  }

  // One-shot, its length asked first with a null buffer, then with a buffer
  // one byte short.
  Bytes one_shot(const Direction &d, CK_SESSION_HANDLE s, CK_MECHANISM mech, CK_OBJECT_HANDLE key,
                 const Bytes &data) {
    // One init serves three calls: both the length query and CKR_BUFFER_TOO_SMALL must leave the
    // operation active, or the last call would have nothing to finish.
    EXPECT_EQ(d.init(s, &mech, key), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(d.one_shot(s, in(data), ulen(data), nullptr, &len), CKR_OK);
    Bytes out(len);
    // The data used here gives a length above zero, so this cannot wrap. For 100 padded bytes the
    // length is 112, and a buffer of 111 must be refused with 112 reported back.
    CK_ULONG short_len = len - 1;
    EXPECT_EQ(d.one_shot(s, in(data), ulen(data), out.data(), &short_len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_len, len);
    EXPECT_EQ(d.one_shot(s, in(data), ulen(data), out.data(), &len), CKR_OK);
    out.resize(len);
    return out;
  }

  // Updates over the pieces between the cuts, then the final.
  Bytes in_parts(const Direction &d, CK_SESSION_HANDLE s, CK_MECHANISM mech, CK_OBJECT_HANDLE key,
                 const Bytes &data, std::vector<std::size_t> cuts) {
    EXPECT_EQ(d.init(s, &mech, key), CKR_OK);
    // The end of the data becomes the last cut, which is why cuts is taken by value; it must be in
    // ascending order. For 100 bytes, the cuts 7, 30 and 63 give pieces of 7, 23, 33 and 37 bytes,
    // none of them a multiple of the 16-byte block.
    cuts.push_back(data.size());
    Bytes out;
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      Bytes part = slice(data, from, to);
      // An update can return more than it was given, because bytes held back earlier come out with
      // it: 15 held bytes and a piece of 37 make 52, of which 48 are whole blocks. One extra block
      // of room covers this.
      Bytes piece(part.size() + 16);
      CK_ULONG n = ulen(piece);
      EXPECT_EQ(d.update(s, in(part), ulen(part), piece.data(), &n), CKR_OK) << "piece at " << from;
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      from = to;
    }
    Bytes last(32);
    CK_ULONG n = ulen(last);
    // Collects what the updates held back, such as the padded last block in CBC_PAD encryption.
    // For ECB over whole blocks there may be nothing left, and n is then 0.
    EXPECT_EQ(d.final(s, last.data(), &n), CKR_OK);
    out.insert(out.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  // Imports a key of known bytes so that OpenSSL can work with the same key. It is a session
  // object and is not kept on the token. The flags allow both ciphering and wrapping, since the
  // caller uses one such key for both.
  CK_OBJECT_HANDLE aes_key(CK_SESSION_HANDLE s, const Bytes &value) {
    Template t;
    t.ulong(CKA_CLASS, CKO_SECRET_KEY)
        .ulong(CKA_KEY_TYPE, CKK_AES)
        .flag(CKA_TOKEN, false)
        .flag(CKA_ENCRYPT, true)
        .flag(CKA_DECRYPT, true)
        .flag(CKA_WRAP, true)
        .flag(CKA_UNWRAP, true)
        .raw(CKA_VALUE, value);
    CK_OBJECT_HANDLE k = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_CreateObject(s, t.data(), t.size(), &k), CKR_OK);
    return k;
  }

  Bytes random(CK_SESSION_HANDLE s, std::size_t n) {
    Bytes out(n);
    EXPECT_EQ(p11_->C_GenerateRandom(s, out.data(), ulen(out)), CKR_OK);
    return out;
  }
};

// The steps build on one another: the token is initialised, the user logs in, objects are made
// through the read-write session and read through the read-only one, and at the end both sessions
// are wound down.
TEST_F(ModuleDayTest, TokenSessionsObjectsAndAttributes) {
  ASSERT_EQ(initialize(a_), CKR_OK);
  CK_ULONG slots = 0;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, nullptr, &slots), CKR_OK);
  ASSERT_EQ(slots, 1u);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u) << "a new device's token";

  const CK_SESSION_HANDLE rw = init_token("day token");
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(text_of(info.label, sizeof info.label), padded("day token"));
  EXPECT_EQ(info.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED),
            CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);

  const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
  EXPECT_EQ(login(ro, CKU_USER, "not-" + kUserPin), CKR_PIN_INCORRECT);
  // The SO PIN is valid on this token, but must not pass as the user's.
  EXPECT_EQ(login(rw, CKU_USER, kSoPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(ro, CKU_USER, kUserPin), CKR_OK);
  for (auto [s, state] : {std::pair{rw, CKS_RW_USER_FUNCTIONS}, {ro, CKS_RO_USER_FUNCTIONS}}) {
    CK_SESSION_INFO si{};
    ASSERT_EQ(p11_->C_GetSessionInfo(s, &si), CKR_OK);
    EXPECT_EQ(si.state, state) << "the login holds for every session of the token";
  }

  // More data objects than one search reply holds.
  auto data_object = [](int i) {
    Template t;
    t.ulong(CKA_CLASS, CKO_DATA)
        .flag(CKA_TOKEN, true)
        .text(CKA_APPLICATION, "day")
        .text(CKA_LABEL, "object " + std::to_string(i))
        .text(CKA_VALUE, "value " + std::to_string(i));
    return t;
  };
  // The user is logged in by now, so the refusal comes from storing a token object through a
  // read-only session. Had number 99 been stored after all, the counts of 20 below would be wrong.
  Template refused = data_object(99);
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  EXPECT_EQ(p11_->C_CreateObject(ro, refused.data(), refused.size(), &h), CKR_SESSION_READ_ONLY);
  // A set, so that a handle given out twice would leave fewer than 20 entries.
  std::set<CK_OBJECT_HANDLE> created;
  for (int i = 0; i < 20; ++i) {
    Template t = data_object(i);
    ASSERT_EQ(p11_->C_CreateObject(rw, t.data(), t.size(), &h), CKR_OK);
    created.insert(h);
  }
  ASSERT_EQ(created.size(), 20u);
  Template by_app;
  by_app.ulong(CKA_CLASS, CKO_DATA).text(CKA_APPLICATION, "day");
  // With room for 32, the 20 matches take three calls: 14, 6 and the 0 that ends the loop in
  // find(). With room for 5, the module has to spread one reply over several calls; the count and
  // the set together show that no handle is lost or repeated.
  for (CK_ULONG per_call : {CK_ULONG{32}, CK_ULONG{5}}) {
    std::vector<CK_ULONG> counts;
    std::vector<CK_OBJECT_HANDLE> found = find(ro, by_app, per_call, &counts);
    EXPECT_EQ(found.size(), 20u) << per_call << " per call";
    EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(found.begin(), found.end()), created) << per_call;
    if (per_call == 32) {
      EXPECT_EQ(counts, (std::vector<CK_ULONG>{14, 6, 0})) << "at most 14 per request";
    }
  }
  std::vector<CK_OBJECT_HANDLE> one = find(ro, Template().text(CKA_LABEL, "object 7"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(attribute(ro, one[0], CKA_VALUE), bytes("value 7"));

  // Keys and their attributes: the CK_ULONG values come back widened.
  const KeyPair ec = ec_pair(rw, "day ec");
  // Neither class nor key type is given: the mechanism implies them, and the table below checks
  // that the token has filled them in.
  Template aes;
  aes.ulong(CKA_VALUE_LEN, 32).flag(CKA_TOKEN, true).text(CKA_LABEL, "day aes");
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  ASSERT_EQ(p11_->C_GenerateKey(rw, &gen, aes.data(), aes.size(), &key), CKR_OK);
  struct Expected {
    CK_OBJECT_HANDLE object;
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
  };
  for (const Expected &e :
       {Expected{key, CKA_CLASS, CKO_SECRET_KEY}, Expected{key, CKA_KEY_TYPE, CKK_AES},
        Expected{key, CKA_VALUE_LEN, 32}, Expected{ec.priv, CKA_CLASS, CKO_PRIVATE_KEY},
        Expected{ec.priv, CKA_KEY_TYPE, CKK_EC}, Expected{ec.pub, CKA_CLASS, CKO_PUBLIC_KEY}}) {
    // Starts with all bits set. If 4 bytes were written into an 8-byte CK_ULONG, the upper half
    // would stay ones and the comparison would fail.
    CK_ULONG value = ~CK_ULONG{0};
    CK_ATTRIBUTE a{e.type, &value, sizeof value};
    ASSERT_EQ(p11_->C_GetAttributeValue(ro, e.object, &a, 1), CKR_OK) << std::hex << e.type;
    EXPECT_EQ(a.ulValueLen, sizeof(CK_ULONG)) << std::hex << e.type;
    EXPECT_EQ(value, e.value) << std::hex << e.type;
  }
  {  // Several entries in one call: lengths only, widened numbers and a value.
    CK_ULONG cls = 0;
    CK_ULONG type = 0;
    Bytes ec_point(67);
    // The null pValue asks for the length of that entry, 6 for "day ec", and must not disturb the
    // entries after it.
    CK_ATTRIBUTE t[] = {{CKA_LABEL, nullptr, 0},
                        {CKA_CLASS, &cls, sizeof cls},
                        {CKA_EC_POINT, ec_point.data(), ulen(ec_point)},
                        {CKA_KEY_TYPE, &type, sizeof type}};
    ASSERT_EQ(p11_->C_GetAttributeValue(ro, ec.pub, t, 4), CKR_OK);
    EXPECT_EQ(t[0].ulValueLen, 6u);
    EXPECT_EQ(cls, CKO_PUBLIC_KEY);
    EXPECT_EQ(ec_point, attribute(ro, ec.pub, CKA_EC_POINT));
    EXPECT_EQ(type, CKK_EC);
  }
  {  // A buffer too small for a CK_ULONG (half of one: 4 bytes where it has 8,
     // 2 where it has 4) is refused, not overrun.
    Bytes buffer(2 * sizeof(CK_ULONG), 0xAA);
    // The buffer is really two CK_ULONGs long although half of one is declared, so a write past
    // the declared length shows up in the comparison and stays inside memory the test owns.
    CK_ATTRIBUTE a{CKA_CLASS, buffer.data(), sizeof(CK_ULONG) / 2};
    EXPECT_EQ(p11_->C_GetAttributeValue(ro, key, &a, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(buffer, Bytes(2 * sizeof(CK_ULONG), 0xAA)) << "nothing written, in it or after it";
  }
  const Bytes ec_point = attribute(ro, ec.pub, CKA_EC_POINT);
  // Two bytes of DER header and the 65-byte uncompressed point; point_of() strips the header
  // before OpenSSL builds a key from the rest.
  EXPECT_EQ(ec_point.size(), 67u);
  EXPECT_NE(test::p256_public_key(point_of(ec_point)), nullptr) << "a P-256 point in DER";
  EXPECT_EQ(attribute(ro, ec.pub, CKA_EC_PARAMS), kP256Oid);
  EXPECT_EQ(attribute(ro, key, CKA_LABEL), bytes("day aes"));

  Template rename;
  rename.text(CKA_LABEL, "renamed aes key");
  // The label is changed through rw and read back through ro, and the search has to match the new
  // value too.
  ASSERT_EQ(p11_->C_SetAttributeValue(rw, key, rename.data(), rename.size()), CKR_OK);
  EXPECT_EQ(attribute(ro, key, CKA_LABEL), bytes("renamed aes key"));
  EXPECT_EQ(find(ro, Template().text(CKA_LABEL, "renamed aes key")),
            std::vector<CK_OBJECT_HANDLE>{key});

  // The login came in through ro, yet closing ro does not end it while rw is open: the logout on
  // rw still succeeds and takes rw back to the public state.
  EXPECT_EQ(p11_->C_CloseSession(ro), CKR_OK);
  EXPECT_EQ(p11_->C_Logout(rw), CKR_OK);
  CK_SESSION_INFO si{};
  ASSERT_EQ(p11_->C_GetSessionInfo(rw, &si), CKR_OK);
  EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(p11_->C_GetSessionInfo(ro, &si), CKR_SESSION_HANDLE_INVALID);
}

// Runs the key operations in one user session and checks the results against OpenSSL, which needs
// the same key bytes. Hence the secret keys here are either readable or imported from known
// values.
TEST_F(ModuleDayTest, KeysAtWork) {
  ASSERT_EQ(initialize(a_), CKR_OK);
  const CK_SESSION_HANDLE s = user_session("day token");
  const KeyPair ec = ec_pair(s, "day ec");
  // The this-> is needed because the new variable hides the method of the same name in its own
  // initialiser.
  const Bytes point = this->point(s, ec.pub);
  ASSERT_EQ(point.size(), 65u);
  CK_ULONG count = 0;
  ASSERT_EQ(p11_->C_GetMechanismList(0, nullptr, &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> mechanisms(count);
  ASSERT_EQ(p11_->C_GetMechanismList(0, mechanisms.data(), &count), CKR_OK);
  for (CK_MECHANISM_TYPE m : {CKM_ECDSA, CKM_ECDSA_SHA256, CKM_AES_CBC_PAD, CKM_AES_ECB,
                              CKM_AES_KEY_WRAP, CKM_ECDH1_DERIVE, CKM_SHA256}) {
    EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), m), mechanisms.end()) << m;
  }
  const Bytes msg = bytes("a message the application signs at noon");
  const Bytes digest = sha256(msg);

  {  // ECDSA over a digest, its length asked first.
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(s, &mech, ec.priv), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(p11_->C_Sign(s, in(digest), ulen(digest), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 64u);
    Bytes sig(len);
    // The failed attempt gets its own length variable, so len keeps the 64 from the query for the
    // real call. The 64 bytes are r and s, 32 each.
    CK_ULONG short_len = 10;
    EXPECT_EQ(p11_->C_Sign(s, in(digest), ulen(digest), sig.data(), &short_len),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_len, 64u);
    ASSERT_EQ(p11_->C_Sign(s, in(digest), ulen(digest), sig.data(), &len), CKR_OK);
    EXPECT_EQ(verify(s, CKM_ECDSA, ec.pub, digest, sig), CKR_OK);
    EXPECT_TRUE(openssl_verifies(point, digest, sig));
    // Byte 40 lies in s, the second half of the signature. The length stays right, so it is the
    // signature check itself that has to fail.
    sig[40] ^= 1;
    EXPECT_EQ(verify(s, CKM_ECDSA, ec.pub, digest, sig), CKR_SIGNATURE_INVALID);
  }
  {  // ECDSA with SHA-256 over the message, one-shot and in parts.
    // ECDSA signatures of one message may differ, so they are verified and not compared. OpenSSL
    // checks against sha256(msg), which shows that the mechanism hashes the message. The signature
    // made in one call is verified in parts and the other way round, so both routes must hash the
    // same bytes.
    const Bytes sig = sign(s, CKM_ECDSA_SHA256, ec.priv, msg);
    EXPECT_TRUE(openssl_verifies(point, digest, sig));
    CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(s, &mech, ec.priv), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(s, in(msg), 10), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(s, in(msg) + 10, ulen(msg) - 10), CKR_OK);
    Bytes parts_sig(64);
    CK_ULONG len = ulen(parts_sig);
    ASSERT_EQ(p11_->C_SignFinal(s, parts_sig.data(), &len), CKR_OK);
    EXPECT_TRUE(openssl_verifies(point, digest, parts_sig));
    EXPECT_EQ(verify(s, CKM_ECDSA_SHA256, ec.pub, msg, parts_sig), CKR_OK);
    ASSERT_EQ(p11_->C_VerifyInit(s, &mech, ec.pub), CKR_OK);
    ASSERT_EQ(p11_->C_VerifyUpdate(s, in(msg), ulen(msg)), CKR_OK);
    EXPECT_EQ(p11_->C_VerifyFinal(s, in(sig), ulen(sig)), CKR_OK);
  }

  // AES: a generated key whose value may be read, and a key of known value.
  Template gen_t;
  // Both CKA_SENSITIVE false and CKA_EXTRACTABLE true are needed to read CKA_VALUE for OpenSSL,
  // and the key must also be extractable to be wrapped further down.
  gen_t.ulong(CKA_VALUE_LEN, 32)
      .flag(CKA_TOKEN, false)
      .flag(CKA_ENCRYPT, true)
      .flag(CKA_DECRYPT, true)
      .flag(CKA_SENSITIVE, false)
      .flag(CKA_EXTRACTABLE, true);
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE generated = CK_INVALID_HANDLE;
  ASSERT_EQ(p11_->C_GenerateKey(s, &gen, gen_t.data(), gen_t.size(), &generated), CKR_OK);
  const Bytes generated_value = attribute(s, generated, CKA_VALUE);
  ASSERT_EQ(generated_value.size(), 32u);
  const Bytes kek_value = random(s, 32);
  const CK_OBJECT_HANDLE kek = aes_key(s, kek_value);

  // The mechanisms in the table hold the address of iv, so it must outlive the loop. Six blocks of
  // the 100 bytes leave 4 over, which exercises the padding; ECB has none here and gets 64 bytes,
  // four whole blocks.
  Bytes iv = random(s, 16);
  const Bytes plain = random(s, 100);
  const Bytes blocks = slice(plain, 0, 64);
  struct Case {
    const char *what;
    CK_MECHANISM mech;
    CK_OBJECT_HANDLE key;
    const EVP_CIPHER *cipher;
    Bytes key_value;
    Bytes data;
  };
  for (const Case &c : {Case{"CBC_PAD, generated key",
                             {CKM_AES_CBC_PAD, iv.data(), ulen(iv)},
                             generated,
                             EVP_aes_256_cbc(),
                             generated_value,
                             plain},
                        Case{"CBC_PAD, known key",
                             {CKM_AES_CBC_PAD, iv.data(), ulen(iv)},
                             kek,
                             EVP_aes_256_cbc(),
                             kek_value,
                             plain},
                        Case{"ECB, generated key",
                             {CKM_AES_ECB, nullptr, 0},
                             generated,
                             EVP_aes_256_ecb(),
                             generated_value,
                             blocks}}) {
    const bool pad = c.mech.mechanism == CKM_AES_CBC_PAD;
    // Key, IV and data fix the ciphertext, so the module's output can be compared byte for byte.
    // Decryption starts from OpenSSL's ciphertext too, so a mistake the module made in both
    // directions would not cancel itself out.
    const Bytes expected = openssl_encrypt(c.cipher, c.key_value, pad ? iv : Bytes{}, c.data, pad);
    EXPECT_EQ(one_shot(encrypting(), s, c.mech, c.key, c.data), expected) << c.what;
    EXPECT_EQ(in_parts(encrypting(), s, c.mech, c.key, c.data, {7, 30, 63}), expected) << c.what;
    EXPECT_EQ(one_shot(decrypting(), s, c.mech, c.key, expected), c.data) << c.what;
    // These cuts fall both inside a block, at 5, and on block boundaries, at 16 and 48, where a
    // padding mode must not mistake the block it has for the last one.
    EXPECT_EQ(in_parts(decrypting(), s, c.mech, c.key, expected, {5, 16, 48}), c.data) << c.what;
  }

  {  // SHA-256, one-shot (length asked first) and in parts.
    CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(p11_->C_DigestInit(s, &mech), CKR_OK);
    CK_ULONG len = 0;
    // The null buffer asks for the length and leaves the digest active, so the next call needs no
    // new init.
    ASSERT_EQ(p11_->C_Digest(s, in(plain), ulen(plain), nullptr, &len), CKR_OK);
    Bytes out(len);
    ASSERT_EQ(p11_->C_Digest(s, in(plain), ulen(plain), out.data(), &len), CKR_OK);
    EXPECT_EQ(out, sha256(plain));
    ASSERT_EQ(p11_->C_DigestInit(s, &mech), CKR_OK);
    // Pieces of 33, 33, 33 and 1 bytes, none of them a multiple of SHA-256's 64-byte block.
    for (std::size_t at = 0; at < plain.size(); at += 33) {
      ASSERT_EQ(
          p11_->C_DigestUpdate(s, in(plain) + at,
                               static_cast<CK_ULONG>(std::min<std::size_t>(33, plain.size() - at))),
          CKR_OK);
    }
    len = 0;
    ASSERT_EQ(p11_->C_DigestFinal(s, nullptr, &len), CKR_OK);
    // Clears the digest left by the one-shot run. It is the expected value, so without this a
    // final that wrote nothing would still pass.
    out.assign(len, 0);
    ASSERT_EQ(p11_->C_DigestFinal(s, out.data(), &len), CKR_OK);
    EXPECT_EQ(out, sha256(plain));
  }

  {  // The generated key wrapped under the known key, unwrapped again.
    CK_MECHANISM wrap{CKM_AES_KEY_WRAP, nullptr, 0};
    CK_ULONG len = 0;
    ASSERT_EQ(p11_->C_WrapKey(s, &wrap, kek, generated, nullptr, &len), CKR_OK);
    Bytes wrapped(len);
    ASSERT_EQ(p11_->C_WrapKey(s, &wrap, kek, generated, wrapped.data(), &len), CKR_OK);
    // AES key wrap adds 8 bytes, so 32 become 40, and it uses no random input, which allows an
    // exact comparison.
    EXPECT_EQ(wrapped, openssl_wrap(kek_value, generated_value));
    // The wrapped bytes carry the key value and not its attributes, so the template has to state
    // again that the new key may encrypt, decrypt and be read.
    Template t;
    t.ulong(CKA_CLASS, CKO_SECRET_KEY)
        .ulong(CKA_KEY_TYPE, CKK_AES)
        .flag(CKA_TOKEN, false)
        .flag(CKA_ENCRYPT, true)
        .flag(CKA_DECRYPT, true)
        .flag(CKA_SENSITIVE, false)
        .flag(CKA_EXTRACTABLE, true);
    CK_OBJECT_HANDLE unwrapped = CK_INVALID_HANDLE;
    ASSERT_EQ(p11_->C_UnwrapKey(s, &wrap, kek, in(wrapped), ulen(wrapped), t.data(), t.size(),
                                &unwrapped),
              CKR_OK);
    EXPECT_NE(unwrapped, generated);
    EXPECT_EQ(attribute(s, unwrapped, CKA_VALUE), generated_value);
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv.data(), ulen(iv)};
    // With the same IV and plaintext, equal output shows that the new object works as the same
    // key, beyond having the same readable value.
    EXPECT_EQ(one_shot(encrypting(), s, cbc, unwrapped, plain),
              one_shot(encrypting(), s, cbc, generated, plain));
  }

  {  // ECDH of the token's key with a key OpenSSL made.
    // The token uses its private key with the peer's point, OpenSSL the peer's private key with
    // the token's point, and both must reach one secret. CKD_NULL applies no KDF, so CKA_VALUE is
    // the bare 32-byte x coordinate that openssl_ecdh() returns.
    test::P256Key peer;
    Bytes peer_point = peer.public_point();
    CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, ulen(peer_point), peer_point.data()};
    CK_MECHANISM mech{CKM_ECDH1_DERIVE, &params, sizeof params};
    Template t;
    t.ulong(CKA_CLASS, CKO_SECRET_KEY)
        .ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
        .ulong(CKA_VALUE_LEN, 32)
        .flag(CKA_TOKEN, false)
        .flag(CKA_SENSITIVE, false)
        .flag(CKA_EXTRACTABLE, true);
    CK_OBJECT_HANDLE secret = CK_INVALID_HANDLE;
    ASSERT_EQ(p11_->C_DeriveKey(s, &mech, ec.priv, t.data(), t.size(), &secret), CKR_OK);
    const Bytes shared = openssl_ecdh(peer.get(), point);
    ASSERT_EQ(shared.size(), 32u);
    EXPECT_EQ(attribute(s, secret, CKA_VALUE), shared);
  }

  {  // Random bytes beyond one request's 1,500: every request's share filled.
    // The requests are for 1,500, 1,500 and 1,000 bytes, and the loop looks at the first 1,000 of
    // each. random() starts from a zeroed buffer, so a share left unfilled would show 1,000 zeros,
    // while a few zeros are normal.
    const Bytes r = random(s, 4000);
    EXPECT_NE(r, random(s, 4000));
    for (std::size_t at : {0u, 1500u, 3000u}) {
      const Bytes share = slice(r, at, at + 1000);
      EXPECT_NE(std::count(share.begin(), share.end(), 0), 1000) << "share at " << at;
    }
  }

  EXPECT_EQ(p11_->C_Logout(s), CKR_OK);
  CK_RV rv = CKR_OK;
  // Uses the overload that hands back rv, since the other one expects success. The key was made
  // with CKA_PRIVATE, so it needs the login; no particular error code is required.
  sign(s, CKM_ECDSA, ec.priv, digest, rv);
  EXPECT_NE(rv, CKR_OK) << "the private key is out of reach once logged out";
}

TEST_F(ModuleDayTest, TokenOutlivesARestartAndStaysOnItsDevice) {
  ASSERT_EQ(initialize(a_), CKR_OK);
  const CK_SESSION_HANDLE s = user_session("token a");
  const KeyPair ec = ec_pair(s, "kept");
  const Bytes point = this->point(s, ec.pub);

  // Sessions and login are set up anew after the restart, while the PINs and the key pair must
  // still be on the token. Handles from before are not reused: the keys are looked up by label.
  sim_.restart();
  ASSERT_EQ(initialize(a_), CKR_OK);
  const CK_SESSION_HANDLE s2 = open();
  EXPECT_EQ(login(s2, CKU_USER, "not-" + kUserPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(s2, CKU_USER, kUserPin), CKR_OK);
  Template kept;
  kept.text(CKA_LABEL, "kept");
  const std::vector<CK_OBJECT_HANDLE> found = find(s2, kept);
  // Two, because ec_pair() gives both halves the same label; the class then singles out the
  // private key for signing.
  ASSERT_EQ(found.size(), 2u);
  const std::vector<CK_OBJECT_HANDLE> priv =
      find(s2, Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "kept"));
  ASSERT_EQ(priv.size(), 1u);
  const Bytes digest = sha256(bytes("signed after the restart"));
  // point was read before the restart, so a signature that verifies with it shows that the private
  // key is still the same.
  EXPECT_TRUE(openssl_verifies(point, digest, sign(s2, CKM_ECDSA, priv[0], digest)));

  // Device B: its own, uninitialised token; none of A's sessions or login.
  ASSERT_EQ(initialize(b_), CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_EQ(text_of(info.label, sizeof info.label), padded(""));
  // s2 was opened on A. With the module now bound to B its handle must count as unknown, even
  // though A's PIN is the right one for it.
  EXPECT_EQ(login(s2, CKU_USER, kUserPin), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE none = CK_INVALID_HANDLE;
  EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &none),
            CKR_TOKEN_NOT_RECOGNIZED);
  std::string label = padded("token b");
  // B gets an SO PIN of its own so that A's can be tried against it; with equal PINs the refusal
  // below would prove nothing.
  const std::string so_b = "so-pin-of-b";
  ASSERT_EQ(p11_->C_InitToken(0, in(so_b), ulen(so_b), in(label)), CKR_OK);
  const CK_SESSION_HANDLE sb = open();
  EXPECT_EQ(login(sb, CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
  EXPECT_EQ(login(sb, CKU_SO, kSoPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(sb, CKU_SO, so_b), CKR_OK);
  EXPECT_TRUE(find(sb, kept).empty());

  // There is no new session or login here: s2 is used straight away. Both halves must be found,
  // and the private one is visible to a logged-in user, so A's state was kept while the module
  // served B.
  ASSERT_EQ(initialize(a_), CKR_OK);
  EXPECT_EQ(find(s2, kept).size(), 2u) << "A's session and login are as they were";
}

TEST_F(ModuleDayTest, NoDeviceIsAGeneralErrorWithItsLogLine) {
  sim_.stop();
  CK_RV rv = CKR_OK;
  // The return value is stored through a reference because the capture hands back the streams, and
  // the checks on it are made once the capture is over.
  const test::Streams streams = test::capture_streams([&] { rv = initialize(a_); });
  EXPECT_EQ(streams.out, "") << "nothing on the application's standard output";
  const std::string &out = streams.err;
  EXPECT_EQ(rv, CKR_GENERAL_ERROR);
  // The text stops before the number, so the test does not depend on which status code the failed
  // initialisation reports.
  EXPECT_NE(out.find("[app_err]C_Initialize: vorn_cmd_iface_init failed, check = "),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace hexra::day
