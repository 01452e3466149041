// Application-key certificate parsing: body fields, optional user info, where
// body and signature lie, and the refusals of malformed bodies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cbor_build.h"
#include "hexra/tolk.h"

namespace {

namespace cb = hexra::tolk_test::cb;
using cb::Bytes;

// The bytes run from 0xC0 to 0xFF (0xC0 + 63) without wrapping, so no two are equal and a
// signature pointer that is off by one byte fails the comparison.
const Bytes kSig = [] {
  Bytes s(64);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xC0 + i);
  return s;
}();

Bytes pub() {
  Bytes p(65, 0x22);
  p[0] = 0x04;
  return p;
}

// Counts from 0 to 191, so a shifted or shortened copy differs from the source.
Bytes user_info() {
  Bytes u(192);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i);
  return u;
}

// No length or separator stands between body and signature: the end of the body has to follow from
// the CBOR map itself.
Bytes cert_of(const Bytes &body) { return cb::cat({body, kSig}); }

vorn_status_t parse(const Bytes &cert, AskCertT *out) {
  return hexra_tolk_ask_cert_parse(cert.data(), static_cast<std::uint32_t>(cert.size()), out);
}

TEST(AskCert, ParsesBodyFieldsAndLocatesBodyAndSignature) {
  // Keys 2 and 5 hold more than their fields can: 0x1FF must come out as 0xFF and 0x100000005 as
  // 5. Key 4 is accepted here but absent from other accepted bodies, so it is not required.
  const Bytes body = cb::map({{1, cb::text("tevaro-witness")},
                              {2, cb::u(0x1FF)},
                              {3, cb::bytes(pub())},
                              {4, cb::bytes(8, 0x44)},
                              {5, cb::u(0x100000005)}});
  // Needs a name that outlives the checks, because c.body and c.sig point into this buffer.
  const Bytes cert = cert_of(body);
  AskCertT c;
  // With this fill, the zeros checked below can only have been written by the parser.
  std::memset(&c, 0xCC, sizeof c);
  ASSERT_EQ(parse(cert, &c), SUCCESS);
  EXPECT_STREQ(c.label, "tevaro-witness");
  EXPECT_EQ(c.label[sizeof c.label - 1], '\0') << "the rest of the record is zeroed";
  EXPECT_EQ(c.key2_value, 0xFF) << "low 8 bits";
  EXPECT_EQ(Bytes(c.ask_pub, c.ask_pub + 65), pub());
  EXPECT_EQ(c.key5_value, 5u) << "low 32 bits";
  EXPECT_EQ(c.has_user_info, 0);
  EXPECT_EQ(Bytes(c.user_info, c.user_info + 192), Bytes(192, 0));
  EXPECT_EQ(c.body, cert.data());
  EXPECT_EQ(c.body_len, body.size());
  EXPECT_EQ(c.sig, cert.data() + body.size());
  EXPECT_EQ(Bytes(c.sig, c.sig + 64), kSig);
}

TEST(AskCert, UserInfoIsCopiedWhenPresent) {
  const Bytes body = cb::map({{1, cb::text("k")},
                              {2, cb::u(1)},
                              {3, cb::bytes(pub())},
                              {5, cb::u(7)},
                              {6, cb::bytes(user_info())}});
  AskCertT c;
  // The certificate is a temporary that is gone after this statement, so c.body and c.sig must not
  // be used below. user_info is a copy inside the record and stays readable.
  ASSERT_EQ(parse(cert_of(body), &c), SUCCESS);
  EXPECT_EQ(c.has_user_info, 1);
  EXPECT_EQ(Bytes(c.user_info, c.user_info + 192), user_info());
}

TEST(AskCert, ArgumentChecksLeaveTheRecordUntouched) {
  // Exactly as long as a signature, which leaves no byte for a body.
  const Bytes sixty_four(64, 0xA1);
  const Bytes cert =
      cert_of(cb::map({{1, cb::text("k")}, {2, cb::u(1)}, {3, cb::bytes(pub())}, {5, cb::u(7)}}));
  AskCertT c;
  std::memset(&c, 0xCC, sizeof c);
  EXPECT_EQ(parse(sixty_four, &c), E_INVALID);
  EXPECT_EQ(hexra_tolk_ask_cert_parse(cert.data(), 0, &c), E_INVALID);
  EXPECT_EQ(hexra_tolk_ask_cert_parse(nullptr, static_cast<std::uint32_t>(cert.size()), &c),
            E_INVALID);
  EXPECT_EQ(
      hexra_tolk_ask_cert_parse(cert.data(), static_cast<std::uint32_t>(cert.size()), nullptr),
      E_INVALID);
  EXPECT_EQ(c.key2_value, 0xCC);
  EXPECT_EQ(c.has_user_info, 0xCC);
}

TEST(AskCert, MalformedBodiesAreRefused) {
  // The required pairs, each replaceable by the case.
  using Pair = std::pair<std::uint64_t, Bytes>;
  // Starts from the four required pairs, overwrites the value of a key that is already there or
  // appends a new key, then leaves out the dropped ones. body({{6, x}}) gives five pairs with x
  // last; body({}, {1}) gives keys 2, 3 and 5.
  auto body = [](std::initializer_list<Pair> changes,
                 std::initializer_list<std::uint64_t> drop = {}) {
    std::vector<Pair> pairs = {
        {1, cb::text("label")}, {2, cb::u(1)}, {3, cb::bytes(pub())}, {5, cb::u(7)}};
    for (const auto &ch : changes) {
      bool replaced = false;
      for (auto &p : pairs) {
        if (p.first == ch.first) p.second = ch.second, replaced = true;
      }
      if (!replaced) pairs.push_back(ch);
    }
    Bytes items;
    // Counts the pairs that are kept, so the map head agrees with the items and a refusal is due
    // to the absent key, not to a wrong count.
    std::size_t n = 0;
    for (const auto &p : pairs) {
      bool dropped = false;
      for (auto k : drop) dropped = dropped || k == p.first;
      if (dropped) continue;
      items = cb::cat({items, cb::u(p.first), p.second});
      ++n;
    }
    return cb::cat({cb::head(5, n), items});
  };

  struct Case {
    const char *name;
    Bytes body;
    vorn_status_t want;
  };
  // The reference body has to pass, otherwise the refusals below would prove nothing about the
  // single change each of them makes.
  const Case cases[] = {
      {"reference body", body({}), SUCCESS},
      {"label of 23 bytes", body({{1, cb::text(std::string(23, 'a'))}}), SUCCESS},
      {"label of 24 bytes", body({{1, cb::text(std::string(24, 'a'))}}), E_ERROR},
      {"label as byte string", body({{1, cb::bytes(5, 'a')}}), E_ERROR},
      {"label missing", body({}, {1}), E_ERROR},
      {"key 2 missing", body({}, {2}), E_ERROR},
      {"key 2 negative", body({{2, cb::neg(0)}}), E_ERROR},
      {"key 3 of 64 bytes", body({{3, cb::bytes(64, 4)}}), E_ERROR},
      {"key 3 of 66 bytes", body({{3, cb::bytes(66, 4)}}), E_ERROR},
      {"key 3 as text", body({{3, cb::text(std::string(65, 'p'))}}), E_ERROR},
      {"key 5 missing", body({}, {5}), E_ERROR},
      {"key 5 as byte string", body({{5, cb::bytes(4, 0)}}), E_ERROR},
      {"user info of 191 bytes", body({{6, cb::bytes(191, 1)}}), E_ERROR},
      {"user info of 193 bytes", body({{6, cb::bytes(193, 1)}}), E_ERROR},
      {"user info as text", body({{6, cb::text(std::string(192, 'u'))}}), E_ERROR},
      {"body is an array", cb::array({cb::u(1)}), E_ERROR},
      {"body is a byte string", cb::bytes(10, 1), E_ERROR},
  };
  for (const auto &c : cases) {
    AskCertT out;
    EXPECT_EQ(parse(cert_of(c.body), &out), c.want) << c.name;
  }
}

TEST(AskCert, TheSignatureIsNotPartOfTheBodyWindow) {
  // The body claims a fifth pair that is not in it; the bytes that follow
  // (the signature) happen to encode key 5 and must not be read as body.
  const Bytes body =
      cb::cat({{0xA4}, cb::u(1), cb::text("k"), cb::u(2), cb::u(1), cb::u(3), cb::bytes(pub())});
  // 0xA4 announces four pairs and three are present. Read on into the signature, 0x05 0x07 would
  // be the pair 5: 7 and complete the required keys, so a parser bounded by the certificate's end
  // instead of the body's would succeed.
  Bytes sig(64, 0x00);
  sig[0] = 0x05;  // key 5
  sig[1] = 0x07;  // value 7
  const Bytes cert = cb::cat({body, sig});
  AskCertT c;
  EXPECT_EQ(parse(cert, &c), E_ERROR);
}

}  // namespace
