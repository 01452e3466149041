// The application-key certificate as the protocol client reads it for the
// host and the tools: the body's CBOR subset, the kinds of the keys it reads,
// and the signature under the device identity key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor_build.h"
#include "client/cbor_reader.h"
#include "client/key_cert.h"
#include "p256_key.h"

namespace hexra::client {
namespace {

namespace cb = hexra::tolk_test::cb;
using cb::Bytes;

TEST(CertCbor, ReportsWhatItCannotDecode) {
  struct Case {
    Bytes in;
    const char *message;
  };
  // The raw inputs read as follows: A1 opens a map of one pair and 01 is its key, so the first one
  // ends where the value should start. 45 announces five bytes with one left. 62 announces two
  // bytes of text, but C3 needs a continuation byte and 28 is none. Forty bytes of 81 are forty
  // arrays, each inside the one before, and the depth must be reported rather than the missing
  // innermost value.
  const Case cases[] = {
      {cb::map({{1, cb::neg(0)}}), "unsupported cbor major type 1"},
      {cb::map({{1, cb::tag(1, cb::u(0))}}), "unsupported cbor major type 6"},
      {cb::map({{1, cb::float64(1.0)}}), "unsupported cbor major type 7"},
      {cb::map({{1, cb::indefinite_bytes()}}), "bad cbor additional-info"},
      {Bytes{0xA1, 0x01}, "cbor input ends early"},
      {Bytes{0xA1, 0x01, 0x45, 0x00}, "cbor string runs past the end"},
      {Bytes{0xA1, 0x01, 0x62, 0xC3, 0x28}, "cbor text string is not valid UTF-8"},
      {Bytes(40, 0x81), "cbor nesting too deep"},
  };
  for (const auto &c : cases) {
    try {
      cbor_decode(c.in);
      // Reached only when nothing was thrown. An exception of another type than CborError leaves
      // the loop and fails the test as well.
      ADD_FAILURE() << "decoded: " << c.message;
    } catch (const CborError &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CertCbor, RepeatedKeyReplacesAndTrailingBytesAreIgnored) {
  // Integer key 3 comes twice, with the text key "3" between them. Looking up 3 must give the
  // later value 2, not the first value 1 and not the 9 under the text key.
  Bytes in = cb::map_raw({{cb::u(3), cb::u(1)}, {cb::text("3"), cb::u(9)}, {cb::u(3), cb::u(2)}});
  in.push_back(0xFF);
  const auto [value, end] = cbor_decode(in);
  // The returned end is the offset just past the map, so the one appended byte is left over and
  // unread.
  EXPECT_EQ(end, in.size() - 1);
  ASSERT_NE(value.find(3), nullptr);
  EXPECT_EQ(std::get<std::uint64_t>(value.find(3)->v), 2u);
}

// Builds a certificate as the body followed by its signature. The signature covers eight prefix
// bytes and then the body, but the prefix itself is not part of the certificate, so a verifier has
// to put it back in front.
Bytes signed_by(const hexra::test::P256Key &dik, const Bytes &body) {
  Bytes msg{'T', 'O', 'L', 'K', '-', 'A', 'C', '1'};
  msg.insert(msg.end(), body.begin(), body.end());
  Bytes cert = body;
  const Bytes sig = dik.sign(msg);
  cert.insert(cert.end(), sig.begin(), sig.end());
  return cert;
}

TEST(KeyCertificateParse, ReadsLabelKeyAndUserInfoAndSkipsOtherKeys) {
  hexra::test::P256Key dik;
  Bytes info(192, 0);
  // One nonzero byte at the front shows which part of the user info the DID takes: its hex digits
  // start with ab, and 32 digits cover only the first 16 of the 192 bytes.
  info[0] = 0xAB;
  // Key 2 holds an array with a map inside, so skipping an unread key means walking over a nested
  // value, not just a single item.
  const Bytes body = cb::map({{1, cb::text("tevaro-witness")},
                              {2, cb::array({cb::u(1), cb::map({{7, cb::bytes(Bytes(3, 1))}})})},
                              {3, cb::bytes(Bytes(65, 0x04))},
                              {6, cb::bytes(info)}});
  const KeyCertificate cert = parse_key_certificate(signed_by(dik, body));
  EXPECT_EQ(cert.body, body);
  EXPECT_EQ(cert.label, "tevaro-witness");
  EXPECT_EQ(cert.public_key, Bytes(65, 0x04));
  EXPECT_EQ(cert.user_info, info);
  EXPECT_EQ(bound_did(cert), "did:tevaro:ab000000000000000000000000000000");
  EXPECT_TRUE(key_certificate_verifies(cert, dik.public_point()));
  EXPECT_FALSE(key_certificate_verifies(cert, Bytes(65, 0x04)));  // no point of the curve
  // A valid point of another key pair must fail too, so the check depends on the key and not just
  // on a well-formed point.
  EXPECT_FALSE(key_certificate_verifies(cert, hexra::test::P256Key().public_point()));
}

TEST(KeyCertificateParse, RefusesBodiesOfTheWrongShape) {
  const Bytes pub = cb::bytes(Bytes(65, 0x04));
  struct Case {
    const char *what;
    Bytes body;
  };
  // Each body breaks one rule and keeps the rest in order. The text-key case, for instance, also
  // carries a proper integer key 3, so only the text key can be the reason. The nested case counts
  // the outer map and four arrays as five levels.
  const Case cases[] = {
      {"not a map", cb::array({pub})},
      {"no key 3", cb::map({{1, cb::text("k")}})},
      {"key 3 of 64 bytes", cb::map({{3, cb::bytes(Bytes(64, 0x04))}})},
      {"key 3 as text", cb::map({{3, cb::text(std::string(65, 'x'))}})},
      {"key 1 as bytes", cb::map({{1, cb::bytes(Bytes(1, 'k'))}, {3, pub}})},
      {"key 6 as text", cb::map({{3, pub}, {6, cb::text("info")}})},
      {"a text key", cb::map_raw({{cb::text("3"), pub}, {cb::u(3), pub}})},
      {"nested five deep",
       cb::map({{3, pub}, {9, cb::array({cb::array({cb::array({cb::array({cb::u(1)})})})})}})},
      {"text that is not UTF-8", cb::map({{1, Bytes{0x62, 0xC3, 0x28}}, {3, pub}})},
  };
  for (const auto &c : cases) {
    Bytes cert = c.body;
    // Sixty-four filler bytes stand where the signature goes. Parsing takes no key and so cannot
    // check them, which leaves the body as the only cause of a refusal.
    cert.insert(cert.end(), 64, 0x11);
    try {
      parse_key_certificate(cert);
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const KeyCertError &e) {
      // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
      // rest of the text open.
      EXPECT_EQ(std::string(e.what()).rfind("key certificate: ", 0), 0u) << e.what();
    }
  }
  // With 64 bytes in all, the signature takes everything and the body is empty.
  EXPECT_THROW(parse_key_certificate(Bytes(64, 0)), KeyCertError);
}

}  // namespace
}  // namespace hexra::client
