// Key generation, wrapping, derivation (feature 0x0C) and random numbers (0x13).
#include <functional>

#include "p11_fixture.h"

namespace hexra::p11_test {
namespace {

using KeyTest = P11Test;

// The last number of a shape is the size given to reply() for that command. Both sizes are the end
// of the final field rounded up to a multiple of four: with an area of up to 1,500 bytes, the key
// generation request ends at 282 + 1500 = 1782, hence 1784, and its reply at 266 + 4 = 270, hence
// 272. Change a size and the offsets in the tests together.
constexpr Shape kGenerate{0x0C, 0, 1784, 272};
constexpr Shape kPair{0x0C, 1, 1788, 276};
constexpr Shape kWrap{0x0C, 2, 1788, 1772};
constexpr Shape kUnwrap{0x0C, 3, 1792, 272};
constexpr Shape kDerive{0x0C, 4, 1788, 272};
constexpr Shape kRandom{0x13, 1, 272, 1772};

// Builds one template entry as the request area carries it: type, value length, then the value
// with no padding. The header costs 8 bytes, so an 8-byte CK_ULONG makes a record of 16.
Bytes record(std::uint32_t type, const Bytes &value) {
  return cat({u32(type), u32(static_cast<std::uint32_t>(value.size())), value});
}

TEST_F(KeyTest, GenerateKeyFrame) {
  Bytes len = u64(32);
  CK_ATTRIBUTE tmpl[] = {{CKA_VALUE_LEN, len.data(), len.size()}};
  CK_MECHANISM mech{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(C_GenerateKey(4, &mech, tmpl, 1, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_TRUE(sent().empty());
  initialise();
  // The handle has its top bit set to show that the 32-bit field is widened without sign
  // extension: h must not come out with ones in its upper half. The reply is queued before the
  // call that consumes it.
  reply(272, {{262, u32(0x8000'0012)}, {266, u32(0)}});
  EXPECT_EQ(C_GenerateKey(4, &mech, tmpl, 1, &h), CKR_OK);
  expect_request(0, kGenerate,
                 {{262, u32(4)},
                  {266, u32(CKM_AES_KEY_GEN)},
                  {274, u32(1)},
                  {278, u32(16)},
                  {282, record(CKA_VALUE_LEN, len)}});
  EXPECT_EQ(h, 0x8000'0012u);
}

// Generate, derive and unwrap share one reply layout, so one table drives them. Handle 255 means
// no room and becomes CKR_DEVICE_MEMORY, and a nonzero CK_RV at 266 wins even beside the plausible
// handle 7. In both cases the caller's handle stays as it was.
TEST_F(KeyTest, KeyCreatingReplies) {
  initialise();
  CK_MECHANISM mech{CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
  const CK_OBJECT_HANDLE none = 0xAAAAAAAAAAAAAAAAu;
  struct Case {
    const char *what;
    Fields reply;
    CK_RV rv;
    CK_OBJECT_HANDLE stored;
  };
  for (const Case &c : {Case{"handle", {{262, u32(7)}}, CKR_OK, 7},
                        Case{"no room", {{262, u32(255)}}, CKR_DEVICE_MEMORY, none},
                        Case{"device CK_RV",
                             {{262, u32(7)}, {266, u32(CKR_MECHANISM_INVALID)}},
                             CKR_MECHANISM_INVALID,
                             none}}) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE h = none;
    reply(272, c.reply);
    EXPECT_EQ(C_GenerateKey(1, &mech, nullptr, 0, &h), c.rv);
    EXPECT_EQ(h, c.stored);
    // The success case has left 7 in h and the previous call has used up its reply, so both are
    // set again before the next function is tried.
    h = none;
    reply(272, c.reply);
    EXPECT_EQ(C_DeriveKey(1, &mech, 2, nullptr, 0, &h), c.rv);
    EXPECT_EQ(h, c.stored);
    h = none;
    reply(272, c.reply);
    EXPECT_EQ(C_UnwrapKey(1, &mech, 2, nullptr, 0, nullptr, 0, &h), c.rv);
    EXPECT_EQ(h, c.stored);
  }
}

TEST_F(KeyTest, GenerateKeyPairArea) {
  initialise();
  Bytes param = pattern(100, 0x01);
  std::vector<Bytes> values;
  // Lengths run from 3 to 9 and first bytes from 0x00 to 0x60, so a swapped, cut or repeated value
  // changes the area. Entries 0 to 2 serve the public template, 3 to 6 the private one; the
  // attributes point into them, so the vector must not change afterwards.
  for (int i = 0; i < 7; ++i) {
    values.push_back(pattern(static_cast<std::size_t>(3 + i), static_cast<std::uint8_t>(0x10 * i)));
  }
  CK_ATTRIBUTE pub[3], priv[4];
  for (int i = 0; i < 3; ++i) {
    pub[i] = {CKA_LABEL + static_cast<CK_ULONG>(i), values[static_cast<std::size_t>(i)].data(),
              values[static_cast<std::size_t>(i)].size()};
  }
  for (int i = 0; i < 4; ++i) {
    priv[i] = {CKA_ID + static_cast<CK_ULONG>(i), values[static_cast<std::size_t>(3 + i)].data(),
               values[static_cast<std::size_t>(3 + i)].size()};
  }
  Bytes area = param;
  std::uint32_t area_len = 100;
  for (int i = 0; i < 3; ++i) {
    area = cat({area, record(static_cast<std::uint32_t>(CKA_LABEL + static_cast<CK_ULONG>(i)),
                             values[static_cast<std::size_t>(i)])});
  }
  for (int i = 0; i < 4; ++i) {
    area = cat({area, record(static_cast<std::uint32_t>(CKA_ID + static_cast<CK_ULONG>(i)),
                             values[static_cast<std::size_t>(3 + i)])});
  }
  area_len = static_cast<std::uint32_t>(area.size());
  // Parameter 100, seven headers 56 and values 42 make 198. The uneven value lengths would expose
  // alignment bytes between records.
  ASSERT_EQ(area_len, 100u + 7 * 8 + (3 + 4 + 5 + 6 + 7 + 8 + 9));
  CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, param.data(), param.size()};
  CK_OBJECT_HANDLE a = 0xAA, b = 0xBB;
  reply(276, {{262, u32(20)}, {266, u32(21)}, {270, u32(0)}});
  EXPECT_EQ(C_GenerateKeyPair(9, &mech, pub, 3, priv, 4, &a, &b), CKR_OK);
  expect_request(0, kPair,
                 {{262, u32(9)},
                  {266, u32(CKM_EC_KEY_PAIR_GEN)},
                  {270, u32(100)},
                  {274, u32(3)},
                  {278, u32(4)},
                  {282, u32(area_len)},
                  {286, area}});
  EXPECT_EQ(a, 20u);
  EXPECT_EQ(b, 21u);
  // Private handle 255: neither is stored.
  a = 0xAA;
  b = 0xBB;
  // The public handle 20 is usable in this reply, yet a must keep its marker: a pair is stored
  // whole or not at all.
  reply(276, {{262, u32(20)}, {266, u32(255)}, {270, u32(0)}});
  EXPECT_EQ(C_GenerateKeyPair(9, &mech, pub, 3, priv, 4, &a, &b), CKR_DEVICE_MEMORY);
  EXPECT_EQ(a, 0xAAu);
  EXPECT_EQ(b, 0xBBu);
}

// Two errors guard the 1,500-byte area. A mechanism parameter that is too long, alone or together
// with the wrapped key, gives CKR_DATA_LEN_RANGE; if those fit and the template records push the
// total over, the result is CKR_GENERAL_ERROR.
TEST_F(KeyTest, AreaLimits) {
  initialise();
  Bytes big(1501), param(1001), wrapped(501), value(492);
  CK_MECHANISM too_long{CKM_AES_CBC, big.data(), big.size()};
  CK_MECHANISM p1000{CKM_AES_CBC, param.data(), 1000};
  CK_ATTRIBUTE tmpl[] = {{CKA_VALUE, value.data(), value.size()}};  // 500 with its header
  CK_OBJECT_HANDLE h = 0, h2 = 0;
  CK_ULONG n = 0;
  EXPECT_EQ(C_GenerateKey(1, &too_long, nullptr, 0, &h), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_GenerateKeyPair(1, &too_long, nullptr, 0, nullptr, 0, &h, &h2), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_WrapKey(1, &too_long, 2, 3, nullptr, &n), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_UnwrapKey(1, &too_long, 2, nullptr, 0, nullptr, 0, &h), CKR_DATA_LEN_RANGE);
  // 1000 + 501 = 1501: neither part is too long by itself, but together they are one byte over.
  EXPECT_EQ(C_UnwrapKey(1, &p1000, 2, wrapped.data(), 501, nullptr, 0, &h), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(C_DeriveKey(1, &too_long, 2, nullptr, 0, &h), CKR_DATA_LEN_RANGE);
  // Parameter and templates above 1,500: a general error.
  CK_MECHANISM p1001{CKM_AES_CBC, param.data(), 1001};
  // 1001 + 500 = 1501. Without the record's 8-byte header the sum would be 1,493, so a check that
  // forgot the header would let this through.
  EXPECT_EQ(C_GenerateKey(1, &p1001, tmpl, 1, &h), CKR_GENERAL_ERROR);
  EXPECT_EQ(C_GenerateKeyPair(1, &p1001, tmpl, 1, nullptr, 0, &h, &h2), CKR_GENERAL_ERROR);
  EXPECT_EQ(C_GenerateKeyPair(1, &p1001, nullptr, 0, tmpl, 1, &h, &h2), CKR_GENERAL_ERROR);
  EXPECT_EQ(C_DeriveKey(1, &p1001, 2, tmpl, 1, &h), CKR_GENERAL_ERROR);
  CK_MECHANISM p500{CKM_AES_CBC, param.data(), 500};
  // Parameter and wrapped key come to 1,001, which fits; the 500-byte template brings the total to
  // 1,501, so this is the general error.
  EXPECT_EQ(C_UnwrapKey(1, &p500, 2, wrapped.data(), 501, tmpl, 1, &h), CKR_GENERAL_ERROR);
  EXPECT_TRUE(sent().empty());
  // Exactly 1,500 is sent.
  reply(272, {{262, u32(4)}});
  EXPECT_EQ(C_GenerateKey(1, &p1000, tmpl, 1, &h), CKR_OK);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(KeyTest, UnwrapKeyArea) {
  initialise();
  Bytes iv = pattern(16, 0x10), wrapped = pattern(40, 0x80), cls = u64(CKO_SECRET_KEY);
  CK_MECHANISM mech{CKM_AES_CBC_PAD, iv.data(), iv.size()};
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, cls.data(), cls.size()}};
  CK_OBJECT_HANDLE h = 0;
  reply(272, {{262, u32(30)}});
  // Object handles travel in 32 bits, so 0x1'0000'0005 reaches the device as 5, as the field at
  // 274 shows. The area is parameter, wrapped key, template, in that order.
  EXPECT_EQ(C_UnwrapKey(2, &mech, 0x1'0000'0005u, wrapped.data(), 40, tmpl, 1, &h), CKR_OK);
  expect_request(0, kUnwrap,
                 {{262, u32(2)},
                  {266, u32(CKM_AES_CBC_PAD)},
                  {270, u32(16)},
                  {274, u32(5)},
                  {278, u32(40)},
                  {282, u32(1)},
                  {286, u32(16 + 40 + 16)},
                  {290, cat({iv, wrapped, record(CKA_CLASS, cls)})}});
  EXPECT_EQ(h, 30u);
}

TEST_F(KeyTest, DeriveKeyParameters) {
  initialise();
  Bytes point = pattern(65, 0x04), shared = pattern(10, 0x50), cls = u64(CKO_SECRET_KEY);
  // This parameter holds pointers, which the device could not follow, so the module flattens it:
  // KDF, shared data length, shared data, point length, point. Without shared data that is 4 + 4 +
  // 4 + 65 = 77 bytes.
  CK_ECDH1_DERIVE_PARAMS ecdh{CKD_NULL, 0, nullptr, 65, point.data()};
  CK_MECHANISM mech{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, cls.data(), cls.size()}};
  CK_OBJECT_HANDLE h = 0;
  reply(272, {{262, u32(40)}});
  EXPECT_EQ(C_DeriveKey(3, &mech, 0x1'0000'0008u, tmpl, 1, &h), CKR_OK);
  const Bytes encoded = cat({u32(CKD_NULL), u32(0), u32(65), point});
  expect_request(0, kDerive,
                 {{262, u32(3)},
                  {266, u32(CKM_ECDH1_DERIVE)},
                  {270, u32(77)},
                  {274, u32(8)},
                  {278, u32(1)},
                  {282, u32(77 + 16)},
                  {286, cat({encoded, record(CKA_CLASS, cls)})}});
  EXPECT_EQ(h, 40u);

  // mech still points at ecdh, so assigning new contents is enough. The shared data goes between
  // its own length and the length of the point: 12 + 10 + 65 = 87.
  ecdh = {CKD_SHA256_KDF, 10, shared.data(), 65, point.data()};
  reply(272, {{262, u32(41)}});
  EXPECT_EQ(C_DeriveKey(3, &mech, 8, nullptr, 0, &h), CKR_OK);
  expect_request(1, kDerive,
                 {{262, u32(3)},
                  {266, u32(CKM_ECDH1_DERIVE)},
                  {270, u32(87)},
                  {274, u32(8)},
                  {282, u32(87)},
                  {286, cat({u32(CKD_SHA256_KDF), u32(10), shared, u32(65), point})}});

  Bytes s800(800), p700(700);
  ecdh = {CKD_NULL, 800, s800.data(), 700, p700.data()};  // 1,500 together: above 1,488
  EXPECT_EQ(C_DeriveKey(3, &mech, 8, nullptr, 0, &h), CKR_DATA_LEN_RANGE);
  // The three 32-bit fields take 12 of the 1,500 bytes, which leaves 1,488 for shared data and
  // point; 800 + 688 fills that exactly.
  ecdh = {CKD_NULL, 800, s800.data(), 688, p700.data()};
  reply(272, {{262, u32(42)}});
  EXPECT_EQ(C_DeriveKey(3, &mech, 8, nullptr, 0, &h), CKR_OK);
  EXPECT_EQ(sent().size(), 3u);

  // Another mechanism: the parameter verbatim, or nothing when it has no address.
  Bytes data = pattern(24, 0x70);
  CK_MECHANISM other{CKM_SHA256_KEY_DERIVATION, data.data(), data.size()};
  reply(272, {{262, u32(43)}});
  EXPECT_EQ(C_DeriveKey(3, &other, 8, nullptr, 0, &h), CKR_OK);
  expect_request(3, kDerive,
                 {{262, u32(3)},
                  {266, u32(CKM_SHA256_KEY_DERIVATION)},
                  {270, u32(24)},
                  {274, u32(8)},
                  {282, u32(24)},
                  {286, data}});
  // ulParameterLen still says 24, but the null address decides: the expected request has neither a
  // parameter length nor an area.
  other.pParameter = nullptr;
  reply(272, {{262, u32(44)}});
  EXPECT_EQ(C_DeriveKey(3, &other, 8, nullptr, 0, &h), CKR_OK);
  expect_request(4, kDerive, {{262, u32(3)}, {266, u32(CKM_SHA256_KEY_DERIVATION)}, {274, u32(8)}});
}

// One device request serves the length query, the attempt with a short buffer and the final copy,
// so the module has to keep the wrapped key between calls. A single reply is queued for the three,
// and sent() must still count one request after them.
TEST_F(KeyTest, WrapKeyLengthQuery) {
  initialise();
  Bytes iv = pattern(16, 0x10);
  CK_MECHANISM mech{CKM_AES_CBC, iv.data(), iv.size()};
  const Bytes wrapped = pattern(40, 0xC0);
  P11Test::reply(1772, {{262, u32(40)}, {266, wrapped}, {1766, u32(0)}});
  CK_ULONG n = 0;
  EXPECT_EQ(C_WrapKey(1, &mech, 0x1'0000'0002u, 3, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 40u);
  expect_request(0, kWrap,
                 {{262, u32(1)},
                  {266, u32(CKM_AES_CBC)},
                  {270, u32(16)},
                  {274, u32(2)},
                  {278, u32(3)},
                  {282, u32(16)},
                  {286, iv}});
  CK_BYTE out[48];
  std::fill(std::begin(out), std::end(out), 0xEE);
  // One byte less than needed: n must report 40 and the 0xEE fill must stay whole, with the kept
  // result still there for the retry.
  n = 39;
  EXPECT_EQ(C_WrapKey(1, &mech, 0x1'0000'0002u, 3, out, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(Bytes(out, out + 48), Bytes(48, 0xEE));
  n = sizeof out;
  EXPECT_EQ(C_WrapKey(1, &mech, 0x1'0000'0002u, 3, out, &n), CKR_OK);
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(Bytes(out, out + 40), wrapped);
  EXPECT_EQ(sent().size(), 1u);
  // A device CK_RV leaves the length alone.
  P11Test::reply(1772, {{262, u32(40)}, {1766, u32(CKR_KEY_NOT_WRAPPABLE)}});
  n = 7;
  // Key 4 in place of 3 makes this a different wrap, so the kept result cannot answer it and the
  // reply just queued is used.
  EXPECT_EQ(C_WrapKey(1, &mech, 2, 4, out, &n), CKR_KEY_NOT_WRAPPABLE);
  EXPECT_EQ(n, 7u);
}

// A long request is split: 3001 becomes 1500, 1500 and 1, with the replies queued in that order.
// Seeds 0, 7 and 14 mark the chunks, so byte 3000 must be 14, the first byte of the last pattern.
// The eight spare bytes would show an overrun.
TEST_F(KeyTest, RandomInRequestsOfAtMost1500) {
  initialise();
  const std::size_t want = 3001;
  Bytes out(want + 8, 0xEE);
  const std::vector<std::uint32_t> chunks = {1500, 1500, 1};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    P11Test::reply(1772, {{262, u32(chunks[i])},
                          {266, pattern(chunks[i], static_cast<std::uint8_t>(i * 7))},
                          {1766, u32(0)}});
  }
  EXPECT_EQ(C_GenerateRandom(6, out.data(), want), CKR_OK);
  ASSERT_EQ(sent().size(), 3u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    expect_request(i, kRandom, {{262, u32(6)}, {266, u32(chunks[i])}});
  }
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 1500), pattern(1500, 0));
  EXPECT_EQ(Bytes(out.begin() + 1500, out.begin() + 3000), pattern(1500, 7));
  EXPECT_EQ(out[3000], 14);
  EXPECT_EQ(Bytes(out.begin() + 3001, out.end()), Bytes(8, 0xEE));
}

// The length the device reports must equal the 32 bytes asked for; 0xFFFFFFFF, which is -1 when
// read as signed, must not become a copy size. A nonzero CK_RV at 1766 is passed on unchanged.
TEST_F(KeyTest, RandomDeliveredLengthMustMatch) {
  initialise();
  struct Case {
    const char *what;
    Fields reply;
    CK_RV rv;
  };
  for (const Case &c :
       {Case{"longer", {{262, u32(33)}, {266, Bytes(33, 0x55)}}, CKR_DEVICE_ERROR},
        Case{"shorter", {{262, u32(31)}, {266, Bytes(31, 0x55)}}, CKR_DEVICE_ERROR},
        Case{"negative", {{262, u32(0xFFFFFFFF)}}, CKR_DEVICE_ERROR},
        Case{
            "device CK_RV", {{262, u32(32)}, {1766, u32(CKR_RANDOM_NO_RNG)}}, CKR_RANDOM_NO_RNG}}) {
    SCOPED_TRACE(c.what);
    dev().reset();
    Bytes out(40, 0xEE);
    P11Test::reply(1772, c.reply);
    EXPECT_EQ(C_GenerateRandom(1, out.data(), 32), c.rv);
    // In the longer case the 33rd delivered byte would land here if it were copied. What a failed
    // call leaves in the first 32 bytes is not checked.
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0xEE));
  }
  EXPECT_EQ(C_GenerateRandom(1, nullptr, 32), CKR_ARGUMENTS_BAD);
}

// C_GenerateKey has its own check of this in GenerateKeyFrame. Wrapping the lambdas in
// std::function gives them one type, so a table can hold them, and the empty sent list shows that
// the state is checked before there is traffic.
TEST_F(KeyTest, CallsBeforeInitialiseSendNothing) {
  CK_MECHANISM m{CKM_AES_CBC, nullptr, 0};
  CK_OBJECT_HANDLE h = 0, h2 = 0;
  CK_ULONG n = 0;
  CK_BYTE b[8];
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
      {"C_GenerateKeyPair",
       [&] { return C_GenerateKeyPair(1, &m, nullptr, 0, nullptr, 0, &h, &h2); }},
      {"C_WrapKey", [&] { return C_WrapKey(1, &m, 2, 3, nullptr, &n); }},
      {"C_UnwrapKey", [&] { return C_UnwrapKey(1, &m, 2, b, 8, nullptr, 0, &h); }},
      {"C_DeriveKey", [&] { return C_DeriveKey(1, &m, 2, nullptr, 0, &h); }},
      {"C_GenerateRandom", [&] { return C_GenerateRandom(1, b, 8); }},
  };
  for (const auto &[name, call] : calls) EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace hexra::p11_test
