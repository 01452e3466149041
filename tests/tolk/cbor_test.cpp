// The TOLK CBOR codec: byte-exact encoder output and overflow behaviour, the
// decoder's lookup rules (first match wins, only unsigned keys match, anything
// malformed or unsupported before the match fails the lookup, nesting limit),
// the typed getters and the item walker used by array-reading commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cbor_build.h"
#include "cbor_walk.h"
#include "hexra/tolk_cbor.h"

namespace {

namespace cb = hexra::tolk_test::cb;
using cb::Bytes;

// Copies the len bytes the encoder says it has written, not the whole buffer. It reads buf and len
// without looking at ok, so the overflow test can also use it to see what a failed encoder left
// behind.
Bytes encoded(const tolk_cbor_enc_t &e) { return Bytes(e.buf, e.buf + e.len); }

// ---- Encoder -----------------------------------------------------------------

TEST(CborEncode, UnsignedHeadsAreShortestFormBigEndian) {
  // One value and the exact bytes expected for it. In CBOR an unsigned integer up to 23 sits in
  // the head byte itself; 0x18, 0x19, 0x1A and 0x1B announce 1, 2, 4 or 8 argument bytes after the
  // head.
  struct Case {
    std::uint64_t v;
    Bytes want;
  };
  // The values stand on both sides of each size step: 23 and 24, 255 and 256, 65535 and 65536,
  // 0xFFFFFFFF and 0x100000000. So 255 still takes one argument byte (18 FF) while 256 needs two
  // (19 01 00). The last value has eight different bytes, so a swapped byte order would show.
  const Case cases[] = {
      {0, {0x00}},
      {23, {0x17}},
      {24, {0x18, 0x18}},
      {255, {0x18, 0xFF}},
      {256, {0x19, 0x01, 0x00}},
      {65535, {0x19, 0xFF, 0xFF}},
      {65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {0xFFFFFFFF, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000, {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {0x0102030405060708, {0x1B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  for (const auto &c : cases) {
    // The longest head is 9 bytes, so 16 leaves room to spare and a failure here points at the
    // encoding, not at the space.
    std::uint8_t buf[16];
    tolk_cbor_enc_t e;
    tolk_cbor_enc_init(&e, buf, sizeof buf);
    tolk_cbor_enc_uint(&e, c.v);
    EXPECT_EQ(e.ok, 1);
    EXPECT_EQ(encoded(e), c.want) << "value " << c.v;
  }
}

// Writes one item per case into a shared buffer and compares the bytes. A container call writes
// just the head with the count; the caller has to write the announced elements itself afterwards.
TEST(CborEncode, ContainerAndStringItems) {
  // The two lengths need different head sizes: 65 is 0x41 and takes one length byte (58 41), 384
  // is 0x180 and takes two (59 01 80).
  const Bytes b65(65, 0x11);
  const Bytes b384(384, 0x22);
  // Must hold the largest case, which is 3 head bytes plus 384 content bytes, 387 in all.
  std::uint8_t buf[512];
  tolk_cbor_enc_t e;

  struct Case {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. That is why
    // the two long byte strings are handed in as arguments, even to the cases that ignore them.
    void (*write)(tolk_cbor_enc_t *, const Bytes &, const Bytes &);
    Bytes want;
  };
  // The top three bits of the head give the type: 0x40 byte string, 0x60 text, 0x80 array, 0xA0
  // map. The low five bits give the count or length up to 23. A map of 9 is therefore A9, while a
  // map of 24 moves the count into a second byte, B8 18.
  const Case cases[] = {
      {"map of 9",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) { tolk_cbor_enc_map(x, 9); },
       {0xA9}},
      {"map of 24",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) { tolk_cbor_enc_map(x, 24); },
       {0xB8, 0x18}},
      {"array of 8",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) { tolk_cbor_enc_arr(x, 8); },
       {0x88}},
      {"65-byte bstr",
       [](tolk_cbor_enc_t *x, const Bytes &a, const Bytes &) {
         tolk_cbor_enc_bstr(x, a.data(), a.size());
       },
       cb::cat({{0x58, 0x41}, b65})},
      {"384-byte bstr",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &b) {
         tolk_cbor_enc_bstr(x, b.data(), b.size());
       },
       cb::cat({{0x59, 0x01, 0x80}, b384})},
      {"empty bstr",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) { tolk_cbor_enc_bstr(x, nullptr, 0); },
       {0x40}},
      {"tstr TOLK-UV1",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) {
         tolk_cbor_enc_tstr(x, "TOLK-UV1", 8);
       },
       {0x68, 'T', 'O', 'L', 'K', '-', 'U', 'V', '1'}},
      {"tstr copied unchanged",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) {
         // The length is passed separately, so the zero byte does not end the text. 0xFF cannot
         // occur in UTF-8; its presence in the output shows that the encoder copies text without
         // validating it.
         tolk_cbor_enc_tstr(x, "a\0\xFF", 3);
       },
       {0x63, 'a', 0x00, 0xFF}},
      {"kv uint",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) { tolk_cbor_enc_kv_uint(x, 0, 300); },
       {0x00, 0x19, 0x01, 0x2C}},
      {"kv bstr",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) {
         // The array is gone when the lambda returns, and the output is compared after that, so
         // the encoder has to copy the bytes during the call. Key 25 is above 23 and thus takes
         // two bytes itself, 18 19.
         const std::uint8_t d[2] = {0xAA, 0xBB};
         tolk_cbor_enc_kv_bstr(x, 25, d, 2);
       },
       {0x18, 0x19, 0x42, 0xAA, 0xBB}},
      {"kv tstr",
       [](tolk_cbor_enc_t *x, const Bytes &, const Bytes &) {
         tolk_cbor_enc_kv_tstr(x, 2, "ab", 2);
       },
       {0x02, 0x62, 'a', 'b'}},
  };
  for (const auto &c : cases) {
    // Buffer and encoder are shared by the cases; init must set the length back to zero, or the
    // output of the previous case would stand in front of this one.
    tolk_cbor_enc_init(&e, buf, sizeof buf);
    c.write(&e, b65, b384);
    EXPECT_EQ(e.ok, 1) << c.name;
    EXPECT_EQ(encoded(e), c.want) << c.name;
  }
}

TEST(CborEncode, MessageThatFillsTheBufferExactlyStaysOk) {
  // Exactly the message size: map head 1, key 1, text head 1 and content 3 make 6. A space check
  // that is off by one and refuses the last free byte would fail here.
  std::uint8_t buf[6];
  tolk_cbor_enc_t e;
  tolk_cbor_enc_init(&e, buf, sizeof buf);
  tolk_cbor_enc_map(&e, 1);
  tolk_cbor_enc_kv_tstr(&e, 1, "abc", 3);
  EXPECT_EQ(e.ok, 1);
  EXPECT_EQ(encoded(e), (Bytes{0xA1, 0x01, 0x63, 'a', 'b', 'c'}));
}

TEST(CborEncode, OverflowIsStickyAndCountsOnlyWrittenBytes) {
  std::uint8_t buf[8];
  // The fill byte marks untouched memory, so a stray write shows up in the loop further down.
  std::memset(buf, 0xEE, sizeof buf);
  tolk_cbor_enc_t e;
  // The encoder is told 3 bytes although 8 exist. A write beyond the limit then lands in the rest
  // of buf, where the test can see it, instead of damaging other memory.
  tolk_cbor_enc_init(&e, buf, 3);
  tolk_cbor_enc_uint(&e, 7);        // 1 byte
  // The full head would be 1A 00 01 00 00. With one byte used of three, 1A 00 is written and the
  // rest dropped, so a head can be cut in the middle, and len ends at 3, the full capacity.
  tolk_cbor_enc_uint(&e, 0x10000);  // 5-byte head: only 2 bytes fit
  EXPECT_EQ(e.ok, 0);
  EXPECT_EQ(e.len, 3u);
  EXPECT_EQ(encoded(e), (Bytes{0x07, 0x1A, 0x00}));

  // Nothing later is written, not even an item that would have fitted.
  e.cap = sizeof buf;
  // With the capacity raised to 8 there are five free bytes, so lack of space can no longer stop
  // these two calls. It is the cleared ok flag that keeps them from writing.
  tolk_cbor_enc_uint(&e, 1);
  tolk_cbor_enc_tstr(&e, "x", 1);
  EXPECT_EQ(e.ok, 0);
  EXPECT_EQ(e.len, 3u);
  for (std::size_t i = 3; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE) << i;

  // Only init brings the encoder back.
  tolk_cbor_enc_init(&e, buf, sizeof buf);
  tolk_cbor_enc_uint(&e, 1);
  EXPECT_EQ(e.ok, 1);
  EXPECT_EQ(e.len, 1u);
}

// Unlike a head, which may be cut, string content goes in whole or not at all. The rule is checked
// for byte strings and text alike.
TEST(CborEncode, StringContentIsAllOrNothing) {
  for (const bool text : {false, true}) {
    std::uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    tolk_cbor_enc_t e;
    // Head and content need 1 + 5 = 6 bytes and 5 are allowed. Four content bytes would still fit
    // after the head, yet len must stay at 1 and the remaining buffer must keep its fill.
    tolk_cbor_enc_init(&e, buf, 5);
    const std::uint8_t five[5] = {1, 2, 3, 4, 5};
    if (text) {
      tolk_cbor_enc_tstr(&e, "12345", 5);
    } else {
      tolk_cbor_enc_bstr(&e, five, 5);
    }
    EXPECT_EQ(e.ok, 0);
    EXPECT_EQ(e.len, 1u) << "the head was written, no content byte";
    for (std::size_t i = 1; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE) << i;
  }
}

// ---- Decoder -----------------------------------------------------------------

TEST(CborDecode, InitNeedsAMapAtTheStartAndKeepsTheWindow) {
  const Bytes map = cb::map({{1, cb::u(1)}});
  const Bytes arr = cb::array({cb::u(1)});
  tolk_cbor_dec_t d;
  EXPECT_TRUE(tolk_cbor_dec_init(&d, map.data(), map.size()));
  // The pointer is good and leads to a map head, but a length of zero means that even this byte
  // must not be read.
  EXPECT_FALSE(tolk_cbor_dec_init(&d, map.data(), 0));
  EXPECT_FALSE(tolk_cbor_dec_init(&d, arr.data(), arr.size()));
  // The refused call above has still stored the array window. A false result therefore does not
  // mean that the decoder kept its earlier window, which here was the map.
  EXPECT_EQ(d.ptr, arr.data());
  EXPECT_EQ(d.len, arr.size());
  const Bytes maps_indef = {0xBF, 0x01, 0x01, 0xFF};  // major type 5, but indefinite
  // Init looks at the major type, so the indefinite head 0xBF passes, and the lookup afterwards is
  // what refuses it. A true result from init does not promise that the map can be read.
  EXPECT_TRUE(tolk_cbor_dec_init(&d, maps_indef.data(), maps_indef.size()));
  tolk_cbor_item_t it;
  EXPECT_FALSE(tolk_cbor_map_find(&d, 1, &it));
}

// A lookup of `key` in `window`: found or not, and for found uint values the
// value.
struct LookupCase {
  const char *name;
  Bytes window;
  std::uint64_t key;
  bool found;
  std::uint64_t value;  // checked when found and the value is an unsigned integer
};

TEST(CborDecode, LookupRules) {
  // Four kinds of item the decoder does not support. In the table each of them stands once before
  // and once after the wanted key, because the lookup stops at the match and does not judge what
  // follows.
  const Bytes neg = cb::neg(0);
  const Bytes tagged = cb::tag(24, cb::u(1));
  const Bytes flt = cb::float64(1.0);
  const Bytes indef = cb::indefinite_bytes();
  // The lookup goes pair by pair and has to parse whatever it skips. In A3 01 02 the head claims
  // three pairs: key 1 is found in the first, but key 2 needs a second pair and runs out of bytes.
  // The huge counts and lengths must fail in the same way, by comparison with the bytes left,
  // without an addition that wraps around.
  const LookupCase cases[] = {
      {"plain", cb::map({{0, cb::u(0)}, {1, cb::u(9)}}), 1, true, 9},
      {"absent key", cb::map({{0, cb::u(0)}}), 1, false, 0},
      {"empty map", cb::map({}), 0, false, 0},
      {"repeated key yields the first", cb::map({{1, cb::u(5)}, {1, cb::u(6)}}), 1, true, 5},
      {"text key \"1\" is not key 1",
       cb::map_raw({{cb::text("1"), cb::u(5)}, {cb::u(1), cb::u(7)}}), 1, true, 7},
      {"only a text key", cb::map_raw({{cb::text("1"), cb::u(5)}}), 1, false, 0},
      {"byte-string and array keys are skipped",
       cb::map_raw(
           {{cb::bytes(1, 1), cb::u(1)}, {cb::array({cb::u(1)}), cb::u(2)}, {cb::u(1), cb::u(3)}}),
       1, true, 3},
      {"64-bit key", cb::map({{0x100000000, cb::u(4)}}), 0x100000000, true, 4},
      {"64-bit key does not match its low bits", cb::map({{0x100000001, cb::u(4)}}), 1, false, 0},
      {"non-shortest heads are accepted", cb::map_raw({{{0x18, 0x01}, {0x1A, 0, 0, 0, 0x05}}}), 1,
       true, 5},
      {"non-shortest map head", {0xB8, 0x01, 0x01, 0x02}, 1, true, 2},
      {"negative before the key", cb::map_raw({{cb::u(0), neg}, {cb::u(1), cb::u(2)}}), 1, false,
       0},
      {"negative after the key", cb::map_raw({{cb::u(1), cb::u(2)}, {cb::u(0), neg}}), 1, true, 2},
      {"negative key before", cb::map_raw({{neg, cb::u(0)}, {cb::u(1), cb::u(2)}}), 1, false, 0},
      {"tag before the key", cb::map_raw({{cb::u(0), tagged}, {cb::u(1), cb::u(2)}}), 1, false, 0},
      {"tag after the key", cb::map_raw({{cb::u(1), cb::u(2)}, {cb::u(0), tagged}}), 1, true, 2},
      {"float before the key", cb::map_raw({{cb::u(0), flt}, {cb::u(1), cb::u(2)}}), 1, false, 0},
      {"float after the key", cb::map_raw({{cb::u(1), cb::u(2)}, {cb::u(0), flt}}), 1, true, 2},
      {"simple value before the key", cb::map_raw({{cb::u(0), {0xF5}}, {cb::u(1), cb::u(2)}}), 1,
       false, 0},
      {"indefinite before the key", cb::map_raw({{cb::u(0), indef}, {cb::u(1), cb::u(2)}}), 1,
       false, 0},
      {"indefinite after the key", cb::map_raw({{cb::u(1), cb::u(2)}, {cb::u(0), indef}}), 1, true,
       2},
      {"malformed item fails any key", cb::map_raw({{cb::u(0), neg}, {cb::u(1), cb::u(2)}}), 0,
       false, 0},
      {"bad item nested in an array before the key",
       cb::map_raw({{cb::u(0), cb::array({cb::u(1), neg})}, {cb::u(1), cb::u(2)}}), 1, false, 0},
      {"more pairs claimed than present, key early", cb::cat({{0xA3}, cb::u(1), cb::u(2)}), 1, true,
       2},
      {"more pairs claimed than present, key absent", cb::cat({{0xA3}, cb::u(1), cb::u(2)}), 2,
       false, 0},
      {"bytes after the map are not looked at",
       cb::cat({cb::map({{1, cb::u(2)}}), cb::u(3), cb::u(4)}), 3, false, 0},
      {"garbage after the map does not matter", cb::cat({cb::map({{1, cb::u(2)}}), {0xFF, 0x3F}}),
       7, false, 0},
      {"map head of additional information 28", {0xBC, 0x01, 0x02}, 1, false, 0},
      {"map count bytes cut off", {0xB9, 0x00}, 1, false, 0},
      {"array instead of map", cb::array({cb::u(1), cb::u(2)}), 1, false, 0},
      {"uint argument cut off", cb::cat({{0xA1, 0x01, 0x1A, 0x00, 0x00}}), 1, false, 0},
      {"additional information 31 on a value", cb::cat({{0xA2, 0x00, 0x1F, 0x01, 0x02}}), 1, false,
       0},
      {"string longer than the window", cb::cat({{0xA2, 0x00, 0x58, 0x10, 0x01, 0x01, 0x02}}), 1,
       false, 0},
      {"huge array count",
       cb::cat({{0xA2, 0x00, 0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}}), 1,
       false, 0},
      {"huge string length",
       cb::cat({{0xA2, 0x00, 0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}}), 1,
       false, 0},
  };
  for (const auto &c : cases) {
    tolk_cbor_dec_t d;
    // The fields are set directly instead of through init. Some windows hold an array, which init
    // refuses, and the lookup has to reject those by itself.
    d.ptr = c.window.data();
    d.len = c.window.size();
    // 99 is a marker for an item nobody has written. A failed lookup must leave it alone, so a
    // caller's earlier item survives a miss.
    tolk_cbor_item_t it{99, 99, nullptr, 99};
    const bool found = tolk_cbor_map_find(&d, c.key, &it);
    EXPECT_EQ(found, c.found) << c.name;
    if (found) {
      // The kind can be checked without a condition because the cases that expect a match have an
      // unsigned integer as the value.
      EXPECT_EQ(it.kind, static_cast<std::uint32_t>(TOLK_CBOR_UINT)) << c.name;
      EXPECT_EQ(it.value, c.value) << c.name;
    } else {
      EXPECT_EQ(it.kind, 99u) << c.name << ": the item must stay untouched";
    }
  }
}

TEST(CborDecode, LookupNeverReadsPastTheWindow) {
  // The window ends inside the map: the bytes that would complete it exist in
  // memory but must not count.
  const Bytes whole = cb::map({{0, cb::u(1)}, {1, cb::bytes(4, 0xAB)}});
  // One byte short: the string head at key 1 claims 4 content bytes and 3 are inside the window.
  // Key 0 comes earlier and is still found.
  tolk_cbor_dec_t d{whole.data(), whole.size() - 1};
  tolk_cbor_item_t it;
  EXPECT_TRUE(tolk_cbor_map_find(&d, 0, &it));
  EXPECT_FALSE(tolk_cbor_map_find(&d, 1, &it));
  // Widening the window makes the same lookup succeed, so the data was good and the length alone
  // was the reason. It also shows that a failed lookup leaves nothing behind; the next one starts
  // again at the map head.
  d.len = whole.size();
  EXPECT_TRUE(tolk_cbor_map_find(&d, 1, &it));
}

TEST(CborDecode, ViewsPointIntoTheWindow) {
  // One value per supported kind plus an empty byte string. 70000 is above 65535 and takes a
  // 5-byte encoding, which moves the later items and makes the offset check below meaningful.
  const Bytes w = cb::map({{1, cb::u(70000)},
                           {2, cb::bytes({1, 2, 3})},
                           {3, cb::text("hi")},
                           {4, cb::array({cb::u(1), cb::u(2)})},
                           {5, cb::map({{9, cb::u(9)}})},
                           {6, cb::bytes({})}});
  tolk_cbor_dec_t d;
  ASSERT_TRUE(tolk_cbor_dec_init(&d, w.data(), w.size()));
  auto offset = [&](const std::uint8_t *p) { return static_cast<std::size_t>(p - w.data()); };
  tolk_cbor_item_t it;

  ASSERT_TRUE(tolk_cbor_map_find(&d, 1, &it));
  EXPECT_EQ(it.kind, static_cast<std::uint32_t>(TOLK_CBOR_UINT));
  EXPECT_EQ(it.value, 70000u);
  // An integer has no bytes to point at. Its result is in value, and ptr and len are cleared.
  EXPECT_EQ(it.ptr, nullptr);
  EXPECT_EQ(it.len, 0u);

  ASSERT_TRUE(tolk_cbor_map_find(&d, 2, &it));
  EXPECT_EQ(it.kind, static_cast<std::uint32_t>(TOLK_CBOR_BSTR));
  // Strings report their size in len and leave value at 0. Containers do the reverse, with the
  // count in value and 0 in len, so a reader must look at kind first.
  EXPECT_EQ(it.value, 0u);
  EXPECT_EQ(offset(it.ptr), 1 + 1 + 5 + 1 + 1u);  // map head, key 1, uint, key 2, bstr head
  EXPECT_EQ(it.len, 3u);

  ASSERT_TRUE(tolk_cbor_map_find(&d, 3, &it));
  EXPECT_EQ(it.kind, static_cast<std::uint32_t>(TOLK_CBOR_TSTR));
  // The view is not zero-terminated, since the next byte in the window is already key 4. The
  // length has to be passed along when the text is copied.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(it.ptr), it.len), "hi");

  ASSERT_TRUE(tolk_cbor_map_find(&d, 4, &it));
  EXPECT_EQ(it.kind, static_cast<std::uint32_t>(TOLK_CBOR_ARRAY));
  EXPECT_EQ(it.value, 2u);
  EXPECT_EQ(it.len, 0u);
  EXPECT_EQ(*it.ptr, 0x01) << "ptr is the first element";
  EXPECT_EQ(*(it.ptr - 1), 0x82) << "right after the head";

  ASSERT_TRUE(tolk_cbor_map_find(&d, 5, &it));
  EXPECT_EQ(it.kind, static_cast<std::uint32_t>(TOLK_CBOR_MAP));
  // For a map the count is in pairs, not items: one key with one value gives 1.
  EXPECT_EQ(it.value, 1u);
  EXPECT_EQ(*(it.ptr - 1), 0xA1);

  ASSERT_TRUE(tolk_cbor_map_find(&d, 6, &it));
  EXPECT_EQ(it.kind, static_cast<std::uint32_t>(TOLK_CBOR_BSTR));
  // An empty string is found like others, with its own kind and length 0. Callers should tell it
  // from a missing key by the return value, not by the length.
  EXPECT_EQ(it.len, 0u);
}

// Arrays nested `levels` deep as the value of key 1; the innermost holds
// `inner` (empty when `inner` is empty), followed by key 2.
Bytes nested(int levels, const Bytes &inner) {
  // This is already the first level, so the loop below starts at 1 and adds levels - 1 arrays
  // around it.
  Bytes v = inner.empty() ? cb::array({}) : cb::array({inner});
  for (int i = 1; i < levels; ++i) v = cb::array({v});
  // The keys around the nested value matter: key 0 can be found without touching it, while key 2
  // can be reached only by skipping over it.
  return cb::map({{0, cb::u(0)}, {1, v}, {2, cb::u(2)}});
}

TEST(CborDecode, NestingDepthLimit) {
  struct Case {
    const char *name;
    Bytes window;
    bool ok;
  };
  // The value of a key in the outer map is at depth 0. nested(5, {}) has arrays at depths 0 to 4
  // and nothing below. nested(4, 1) puts the integer at depth 4, which passes; nested(5, 1) puts
  // it at depth 5, which fails. The limit thus applies to plain items as well as containers. The
  // map case has five maps with an integer at depth 5.
  const Case cases[] = {
      {"containers at depths 0-4, the last one empty", nested(5, {}), true},
      {"an element at depth 4", nested(4, cb::u(1)), true},
      {"an element at depth 5", nested(5, cb::u(1)), false},
      {"six levels of empty arrays", nested(6, {}), false},
      {"maps count as levels too",
       cb::map(
           {{0, cb::u(0)},
            {1,
             cb::map(
                 {{1, cb::map({{1, cb::map({{1, cb::map({{1, cb::map({{1, cb::u(1)}})}})}})}})}})},
            {2, cb::u(2)}}),
       false},
  };
  for (const auto &c : cases) {
    tolk_cbor_dec_t d{c.window.data(), c.window.size()};
    tolk_cbor_item_t it;
    EXPECT_TRUE(tolk_cbor_map_find(&d, 0, &it)) << c.name << ": the key before is found first";
    EXPECT_EQ(tolk_cbor_map_find(&d, 2, &it), c.ok) << c.name;
  }
}

// ---- Getters -------------------------------------------------------------------

TEST(CborGetters, KindAndLengthMustMatch) {
  // Keys 2, 3 and 4 surround the wanted length with 32, 31 and 33 bytes. Key 5 has the right
  // length but the wrong kind. Keys 6 and 7 do the same for a text buffer of 24 chars.
  const Bytes w = cb::map({{1, cb::u(0x1FF)},
                           {2, cb::bytes(32, 0xAB)},
                           {3, cb::bytes(31, 0xAB)},
                           {4, cb::bytes(33, 0xAB)},
                           {5, cb::text(std::string(32, 'x'))},
                           {6, cb::text(std::string(23, 'y'))},
                           {7, cb::text(std::string(24, 'z'))},
                           {8, cb::text("")}});
  tolk_cbor_dec_t d;
  ASSERT_TRUE(tolk_cbor_dec_init(&d, w.data(), w.size()));

  std::uint64_t u = 7;
  EXPECT_TRUE(tolk_cbor_get_uint(&d, 1, &u));
  EXPECT_EQ(u, 0x1FFu);
  u = 7;
  // Wrong kind and missing key look the same to the caller: false, with the output left as it was.
  // Code that relies on a default may set it before the call.
  EXPECT_FALSE(tolk_cbor_get_uint(&d, 2, &u));
  EXPECT_FALSE(tolk_cbor_get_uint(&d, 99, &u));
  EXPECT_EQ(u, 7u);

  const std::uint8_t *p = nullptr;
  EXPECT_TRUE(tolk_cbor_get_bstr_exact(&d, 2, &p, 32));
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0xAB);
  // In order: too short, too long, text of the right length, an integer, and a key that is absent.
  // The pointer is cleared each time so that a leftover from the earlier success cannot hide a
  // write.
  for (const std::uint64_t key : {3u, 4u, 5u, 1u, 99u}) {
    p = nullptr;
    EXPECT_FALSE(tolk_cbor_get_bstr_exact(&d, key, &p, 32)) << "key " << key;
    EXPECT_EQ(p, nullptr);
  }

  std::size_t n = 0;
  // The maximum is inclusive, and the actual length comes back through n: 31 and 32 bytes pass a
  // limit of 32, 33 bytes do not.
  EXPECT_TRUE(tolk_cbor_get_bstr_max(&d, 3, &p, &n, 32));
  EXPECT_EQ(n, 31u);
  EXPECT_TRUE(tolk_cbor_get_bstr_max(&d, 2, &p, &n, 32));
  EXPECT_EQ(n, 32u);
  n = 0;
  EXPECT_FALSE(tolk_cbor_get_bstr_max(&d, 4, &p, &n, 32));
  // The limit of 64 is well above the 32 bytes stored there, so the refusal must come from the
  // kind.
  EXPECT_FALSE(tolk_cbor_get_bstr_max(&d, 5, &p, &n, 64));
  EXPECT_EQ(n, 0u);

  char dst[24];
  // With the buffer full of '#', the terminator has to come from the getter; the 23 chars and the
  // zero byte fill all 24 places.
  std::memset(dst, '#', sizeof dst);
  EXPECT_TRUE(tolk_cbor_get_tstr(&d, 6, dst, sizeof dst));
  EXPECT_EQ(std::string(dst), std::string(23, 'y'));
  std::memset(dst, '#', sizeof dst);
  EXPECT_FALSE(tolk_cbor_get_tstr(&d, 7, dst, sizeof dst)) << "24 bytes need cap 25";
  EXPECT_FALSE(tolk_cbor_get_tstr(&d, 2, dst, sizeof dst)) << "a byte string is not text";
  EXPECT_EQ(dst[0], '#');
  EXPECT_TRUE(tolk_cbor_get_tstr(&d, 8, dst, 1));
  EXPECT_EQ(dst[0], '\0');
  dst[0] = '#';
  EXPECT_FALSE(tolk_cbor_get_tstr(&d, 8, dst, 0)) << "no room even for the terminator";
  EXPECT_EQ(dst[0], '#');
}

// ---- Item walker ----------------------------------------------------------------

TEST(CborWalk, ElementsWithTheirHeadEncoding) {
  namespace cbor = hexra::tolk::cbor;
  // Written by hand because the encoding matters here: 5 appears as 05 and again as 18 05, the
  // same value with different heads. 0x86 announces six elements, the last of which is an array
  // itself.
  const Bytes arr = cb::cat({{0x86},
                             {0x05},
                             {0x18, 0x05},
                             {0x19, 0x03, 0xFE},
                             {0x1A, 0x00, 0x00, 0x00, 0x07},
                             {0x78, 0x02, 'a', 'b'},
                             cb::array({cb::u(1), cb::u(2)})});
  const Bytes w = cb::cat({cb::map_raw({{cb::u(3), arr}, {cb::u(4), cb::u(0)}})});
  tolk_cbor_dec_t d;
  ASSERT_TRUE(tolk_cbor_dec_init(&d, w.data(), w.size()));
  tolk_cbor_item_t a;
  ASSERT_TRUE(tolk_cbor_map_find(&d, 3, &a));
  ASSERT_EQ(a.value, 6u);

  // Expected result per element. ai is the low five bits of the head byte: the argument itself up
  // to 23, or 24, 25 and 26 when 1, 2 or 4 bytes follow. It lets a caller tell 05 (ai 5) from 18
  // 05 (ai 24).
  struct Want {
    std::uint32_t kind;
    std::uint64_t value;
    std::uint8_t ai;
    std::size_t len;
  };
  const Want want[] = {{TOLK_CBOR_UINT, 5, 5, 0},     {TOLK_CBOR_UINT, 5, 24, 0},
                       {TOLK_CBOR_UINT, 1022, 25, 0}, {TOLK_CBOR_UINT, 7, 26, 0},
                       {TOLK_CBOR_TSTR, 0, 24, 2},    {TOLK_CBOR_ARRAY, 2, 2, 0}};
  // The cursor starts at the first element but does not know where the array ends. The caller has
  // to count up to a.value; one more read returns what follows the array, as shown after the loop.
  cbor::Cursor c = cbor::elements(d, a);
  for (const auto &x : want) {
    tolk_cbor_item_t el;
    std::uint8_t ai = 0xFF;
    // Depth 1, as the array is itself a value at depth 0. A read moves the cursor past the whole
    // item, so the nested array is one step and its two integers do not show up as elements.
    ASSERT_TRUE(cbor::read_item(c, &el, &ai, 1));
    EXPECT_EQ(el.kind, x.kind);
    EXPECT_EQ(el.value, x.value);
    EXPECT_EQ(ai, x.ai);
    EXPECT_EQ(el.len, x.len);
  }
  // The cursor now stands on the next key of the map (4).
  tolk_cbor_item_t next;
  ASSERT_TRUE(cbor::read_item(c, &next, nullptr, 0));
  EXPECT_EQ(next.value, 4u);
}

TEST(CborWalk, ReadItemStopsAtTheEndAndAtTheDepthLimit) {
  namespace cbor = hexra::tolk::cbor;
  const Bytes b = {0x82, 0x01};  // array of 2 with one element present
  cbor::Cursor c{b.data(), b.data() + b.size()};
  tolk_cbor_item_t it;
  // The array head is complete, but reading the item means walking over its contents too, and the
  // missing second element makes that fail.
  EXPECT_FALSE(cbor::read_item(c, &it, nullptr, 0));

  const Bytes one = {0x01};
  cbor::Cursor at_end{one.data() + 1, one.data() + 1};
  EXPECT_FALSE(cbor::read_item(at_end, &it, nullptr, 0));
  cbor::Cursor deep{one.data(), one.data() + 1};
  // The limit is inclusive: an item at kMaxDepth is read, one level deeper is refused although the
  // bytes are the same.
  EXPECT_TRUE(cbor::read_item(deep, &it, nullptr, cbor::kMaxDepth));
  // The successful read has moved the cursor to the end. Without a new one the next call would
  // fail for lack of bytes and prove nothing about depth.
  deep = cbor::Cursor{one.data(), one.data() + 1};
  EXPECT_FALSE(cbor::read_item(deep, &it, nullptr, cbor::kMaxDepth + 1));
}

}  // namespace
