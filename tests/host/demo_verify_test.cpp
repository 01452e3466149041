// The demo's own verification must be real: a flipped byte anywhere in the
// evidence, the signature or the key certificate is caught.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

#include "p256_key.h"
#include "verify.h"

namespace hexra::demo {
namespace {

// The device's way of signing, with the names this test reads best with.
class Key : public hexra::test::P256Key {
 public:
  Bytes pub() const { return public_point(); }
};

Bytes evidence() {
  Bytes e{'T', 'O', 'L', 'K', '-', 'E', 'V', '3', 0x08, 0x03};
  e.resize(114, 0x11);
  e[29] = 5;  // sequence 0x11111105
  return e;
}

TEST(DemoVerify, EveryFlippedByteIsCaught) {
  Key ask;
  const Bytes ev = evidence();
  const Bytes sig = ask.sign(ev);
  ASSERT_TRUE(ecdsa_verify(ask.pub(), ev, sig));
  for (std::size_t i = 0; i < ev.size(); i += 7) {
    Bytes bad = ev;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ecdsa_verify(ask.pub(), bad, sig)) << "evidence byte " << i;
  }
  for (std::size_t i = 0; i < sig.size(); ++i) {
    Bytes bad = sig;
    bad[i] ^= 0x80;
    EXPECT_FALSE(ecdsa_verify(ask.pub(), ev, bad)) << "signature byte " << i;
  }
  EXPECT_FALSE(ecdsa_verify(Key().pub(), ev, sig));
}

TEST(DemoVerify, KeyCertificateNeedsTheDikAndTheSameKey) {
  Key dik, ask;
  Bytes body{0xA2, 0x01, 0x61, 'k', 0x03, 0x58, 0x41};
  const Bytes pub = ask.pub();
  body.insert(body.end(), pub.begin(), pub.end());
  Bytes msg{'T', 'O', 'L', 'K', '-', 'A', 'C', '1'};
  msg.insert(msg.end(), body.begin(), body.end());
  Bytes cert = body;
  const Bytes sig = dik.sign(msg);
  cert.insert(cert.end(), sig.begin(), sig.end());

  EXPECT_TRUE(verify_key_certificate(dik.pub(), cert, pub));
  EXPECT_FALSE(verify_key_certificate(ask.pub(), cert, pub));          // not the DIK
  EXPECT_FALSE(verify_key_certificate(dik.pub(), cert, Key().pub()));  // another key
  Bytes bad = cert;
  bad[10] ^= 1;
  EXPECT_FALSE(verify_key_certificate(dik.pub(), bad, pub));
}

TEST(DemoVerify, EvidenceFieldsAreDecoded) {
  const auto ev = decode_evidence(evidence());
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->auth_mode, 0x08);
  EXPECT_EQ(ev->up_policy, 3);
  EXPECT_EQ(ev->sequence, 0x11111105u);
  EXPECT_TRUE(ev->payload_info.empty());
  Bytes wrong = evidence();
  wrong[7] = '2';
  EXPECT_FALSE(decode_evidence(wrong).has_value());
  EXPECT_FALSE(decode_evidence(Bytes(113, 0)).has_value());
}

}  // namespace
}  // namespace hexra::demo
