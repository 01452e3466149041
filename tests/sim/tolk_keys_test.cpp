// The simulator's TOLK engine in raw frames: application keys, their
// certificates and attestations, certificate slots and the chain lock.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "tolk_flows.h"
#include "tolk_pki.h"

namespace {

using namespace tolk_host;
using namespace tolk_flows;
using namespace tolk_pki;

// A key certificate: body (a CBOR map) and a DIK signature over "TOLK-AC1" || body.
std::map<std::uint64_t, Value> check_key_certificate(const Bytes &cert, const Bytes &dik) {
  // The certificate is split from its end: the last 64 bytes are the signature and everything
  // before them is the body, so 65 bytes is the least that leaves a body.
  EXPECT_GT(cert.size(), 64u);
  Bytes body(cert.begin(), cert.end() - 64);
  Bytes sig(cert.end() - 64, cert.end());
  EXPECT_TRUE(verify(dik, cat({B("TOLK-AC1"), body}), sig));
  EXPECT_FALSE(verify(dik, body, sig)) << "the domain tag is part of the signed message";
  // The body is a bare CBOR map, so the reply parser can read it when given a status of 0. A
  // map_length equal to the body size shows that no stray bytes follow the map inside the signed
  // part.
  Reply parsed = parse_reply(0, body.data(), body.size());
  EXPECT_EQ(parsed.map_length, body.size());
  return parsed.keys;
}

TEST(TolkKeys, GenerateListDescribeAndCertify) {
  Device dev;
  set_pin();
  Bytes token = plain_token();
  Bytes user_info(192, 0);
  // Bytes 0 to 15 count upwards and the other 176 stay zero, so the comparison with field 6 below
  // checks order and padding as well as length.
  for (std::size_t i = 0; i < 16; ++i) user_info[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(manage(token, "witness", 1, user_info).status(), OK);
  ASSERT_EQ(manage(token, "plain", 1).status(), OK);
  EXPECT_EQ(manage(token, "plain", 1).status(), ASK_EXISTS);

  Reply list = exchange(ASK_LIST, {});
  ASSERT_EQ(list.keys.at(1).items.size(), 2u);
  EXPECT_EQ(list.keys.at(1).items[0].text(), "witness");
  EXPECT_EQ(list.keys.at(1).items[1].text(), "plain");

  Reply info = exchange(ASK_GET_INFO, cb::map({{1, cb::text("plain")}}));
  EXPECT_EQ(info.keys.at(1).text(), "plain");
  // Field 2 is the key's state, 1 here; LifecycleAndStorageLimit sees it go to 2 after action 3
  // and back to 1 after action 4.
  EXPECT_EQ(info.u(2), 1u);
  EXPECT_EQ(info.u(3), 1u);
  EXPECT_EQ(info.u(4), 0u);
  EXPECT_EQ(info.u(5), 2u) << "second key generated";

  Bytes dik = dik_pub();
  auto body = check_key_certificate(read_cert(3, "witness"), dik);
  EXPECT_EQ(body.at(1).text(), "witness");
  EXPECT_EQ(body.at(2).u, 1u);
  EXPECT_EQ(body.at(3).bytes.size(), 65u);
  EXPECT_EQ(body.at(5).u, 1u);
  EXPECT_EQ(body.at(6).bytes, user_info);
  auto plain_body = check_key_certificate(read_cert(3, "plain"), dik);
  // A key made without user info has no field 6 at all, rather than an empty one.
  EXPECT_EQ(plain_body.count(6), 0u);
  EXPECT_EQ(
      exchange(CERT_READ, cb::map({{1, cb::u(3)}, {2, cb::text("nope")}, {3, cb::u(0)}})).status(),
      ASK_NOT_FOUND);

  // The key attests with the key of its certificate, the DIK with its counter.
  Bytes nonce = random(64);
  Reply att = exchange(ASK_ATTESTATION, cb::map({{1, cb::text("witness")}, {2, cb::bytes(nonce)}}));
  // The public key comes from the certificate just checked against the DIK, so a valid signature
  // ties the live key to that certificate.
  EXPECT_TRUE(verify(body.at(3).bytes, cat({B("TOLK-AA1"), nonce}), sig_of(att, 1, 2)));
  // The DIK counter is part of the signed message as four big-endian bytes, so for n = 1 the
  // message is "TOLK-DA1", 00 00 00 01, 42. The first attestation already carries 1, not 0.
  for (std::uint32_t n = 1; n <= 2; ++n) {
    Reply d = exchange(DIK_ATTESTATION, cb::map({{1, cb::bytes(Bytes{0x42})}}));
    EXPECT_EQ(d.u(3), n);
    EXPECT_TRUE(verify(dik, cat({B("TOLK-DA1"), u32be(n), Bytes{0x42}}), sig_of(d, 1, 2)));
  }
  // Selector 1 reads the DIK counter, left at 2 by the loop above. Selector 2 needs a label and
  // reads that key's own counter, still 0 for a key that has not been used.
  EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(1)}})).u(1), 2u);
  EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(2)}, {2, cb::text("plain")}})).u(1), 0u);
  EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(2)}, {2, cb::text("gone")}})).status(),
            ASK_NOT_FOUND);
}

TEST(TolkKeys, LifecycleAndStorageLimit) {
  Device dev;
  set_pin();
  Bytes token = plain_token();
  // The refused call must leave no key behind, since the loop below creates k0 itself and would
  // otherwise get ASK_EXISTS.
  EXPECT_EQ(manage(random(32), "k0", 1).status(), UV_REQUIRED) << "a MAC under another token";
  for (int i = 0; i < 8; ++i) ASSERT_EQ(manage(token, "k" + std::to_string(i), 1).status(), OK);
  EXPECT_EQ(manage(token, "k8", 1).status(), STORAGE_FULL);
  EXPECT_EQ(manage(token, "k3", 2).status(), OK);
  EXPECT_EQ(manage(token, "k3", 2).status(), ASK_NOT_FOUND);
  EXPECT_EQ(manage(token, "k8", 1).status(), OK) << "the freed slot is reused";
  Reply list = exchange(ASK_LIST, {});
  ASSERT_EQ(list.keys.at(1).items.size(), 8u);
  // k0 to k7 filled positions 0 to 7 and deleting k3 freed position 3, so k8 appears there and not
  // at the end of the list.
  EXPECT_EQ(list.keys.at(1).items[3].text(), "k8") << "listed in slot order";

  EXPECT_EQ(manage(token, "k1", 3).status(), OK);
  EXPECT_EQ(exchange(ASK_GET_INFO, cb::map({{1, cb::text("k1")}})).u(2), 2u);
  // The MAC is made with the valid token, so the refusal comes from the key's disabled state and
  // not from authentication.
  Reply sign = exchange(ASK_SIGN, cb::map({{1, cb::bytes(token_mac(token, ASK_SIGN))},
                                           {2, cb::text("k1")},
                                           {3, cb::bytes(32, 9)}}));
  EXPECT_EQ(sign.status(), ASK_DISABLED);
  EXPECT_EQ(manage(token, "k1", 4).status(), OK);
  EXPECT_EQ(exchange(ASK_GET_INFO, cb::map({{1, cb::text("k1")}})).u(2), 1u);
  EXPECT_EQ(manage(token, "missing", 3).status(), ASK_NOT_FOUND);
}

// The engine keeps decoded keys between requests: a key deleted and made
// again under the same label (in the same slot) must sign with the new key.
TEST(TolkKeys, AReplacedKeySignsWithTheNewKey) {
  Device dev;
  set_pin();
  Bytes token = plain_token();
  Bytes dik = dik_pub();
  Bytes old_key;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(manage(token, "again", 1).status(), OK);
    Bytes key = check_key_certificate(read_cert(3, "again"), dik).at(3).bytes;
    // In round 0 old_key is still empty, so this comparison only has weight in round 1, where it
    // shows that the key made again differs from the deleted one.
    EXPECT_NE(key, old_key);
    // Two attestations per round cover both the first use of a key and its use from an already
    // decoded copy.
    for (int i = 0; i < 2; ++i) {
      Bytes nonce = random(16);
      Reply att =
          exchange(ASK_ATTESTATION, cb::map({{1, cb::text("again")}, {2, cb::bytes(nonce)}}));
      EXPECT_TRUE(verify(key, cat({B("TOLK-AA1"), nonce}), sig_of(att, 1, 2))) << round;
    }
    // Without this deletion the next round's generation would answer ASK_EXISTS.
    ASSERT_EQ(manage(token, "again", 2).status(), OK);
    old_key = key;
  }
}

TEST(TolkKeys, DevicesBefore040IgnoreUserInfo) {
  Device dev("tolk=0.3.9");
  set_pin();
  Bytes token = plain_token();
  // Generation still succeeds with 192 bytes of user info; only the absent field 6 in the
  // certificate shows that they were dropped.
  ASSERT_EQ(manage(token, "k", 1, Bytes(192, 7)).status(), OK);
  EXPECT_EQ(check_key_certificate(read_cert(3, "k"), dik_pub()).count(6), 0u);
}

TEST(TolkKeys, ManagementNeedsAPin) {
  Device dev;
  // With no PIN set the status is UV_NOT_SET, whereas the same kind of random token gets
  // UV_REQUIRED once a PIN exists.
  EXPECT_EQ(manage(random(32), "k", 1).status(), UV_NOT_SET);
}

// ---- certificate slots ----------------------------------------------------------

// Writes a certificate in 384-byte chunks; the status of the last exchange.
std::uint64_t inject(std::uint8_t slot, const Bytes &der, const Bytes &token) {
  // Slot 2 and slots from 4 up have their own subcommands, and anything else goes to the factory
  // one. Only CERT_INJECT_CHAIN serves several slots, which is why it alone sends the slot number
  // as field 5.
  std::uint8_t sub = slot == 2   ? CERT_INJECT_ORG
                     : slot >= 4 ? CERT_INJECT_CHAIN
                                 : CERT_INJECT_FACTORY;
  std::uint64_t status = OK;
  // A 700-byte certificate goes out as 384 bytes at offset 0 and 316 at offset 384. The loop stops
  // at the first refusal, and an empty certificate sends nothing and returns OK.
  for (std::size_t off = 0; off < der.size() && status == OK; off += 384) {
    Bytes chunk(der.begin() + static_cast<long>(off),
                der.begin() + static_cast<long>(std::min(der.size(), off + 384)));
    // Using >= makes an exact multiple end on a full chunk: for 768 bytes the chunk at offset 384
    // is the last, and no empty one follows.
    bool last = off + 384 >= der.size();
    std::vector<std::pair<std::uint64_t, Bytes>> pairs = {
        {1, cb::u(off)}, {2, cb::u(der.size())}, {3, cb::bytes(chunk)}};
    // The CBOR map head states its entry count up front, so it must match what is appended below:
    // three fixed fields, plus the MAC on the last chunk, plus the slot for a chain certificate.
    // The last chunk for slot 5 with a token has five.
    Bytes map =
        cb::head(5, 3u + (last && !token.empty() ? 1u : 0u) + (sub == CERT_INJECT_CHAIN ? 1u : 0u));
    for (auto &[k, v] : pairs) map = cat({map, cb::u(k), v});
    if (last && !token.empty()) map = cat({map, cb::u(4), cb::bytes(token_mac(token, sub))});
    if (sub == CERT_INJECT_CHAIN) map = cat({map, cb::u(5), cb::u(slot)});
    status = tolk_host::exchange(sub, map).status();
  }
  return status;
}

// Computes on the host the hash the device reports for its chain. Each slot adds its number, a
// two-byte big-endian length and its DER bytes, so 700 bytes in slot 4 start with 04 02 BC. An
// empty slot still adds its header, such as 07 00 00, and the slot order is fixed.
Bytes chain_hash(const std::map<int, Bytes> &slots) {
  Bytes image = B("TOLK-CHAIN1");
  for (int slot : {2, 4, 5, 6, 7}) {
    auto it = slots.find(slot);
    std::size_t len = it == slots.end() ? 0 : it->second.size();
    image = cat({image, Bytes{static_cast<std::uint8_t>(slot), static_cast<std::uint8_t>(len >> 8),
                              static_cast<std::uint8_t>(len & 0xFF)}});
    if (it != slots.end()) image = cat({image, it->second});
  }
  return sha256(image);
}

TEST(TolkCerts, ProvisionInjectReadAndLockTheChain) {
  Device dev;
  Pki pki = provision(dev);
  ASSERT_TRUE(chain_verifies(pki, pki.device)) << "the demo chain verifies";
  // The device certificate is for this device's DIK.
  const unsigned char *p = pki.device.data();
  // d2i_X509 moves the pointer it is given, so it gets the separate p. X509_get0_pubkey returns a
  // key still owned by cert, which is why the point is copied out before X509_free.
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(pki.device.size()));
  Bytes cert_pub(65);
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert), "pub", cert_pub.data(), cert_pub.size(),
                                  &len);
  X509_free(cert);
  EXPECT_EQ(cert_pub, dik_pub());

  set_pin();
  Bytes token = plain_token();
  EXPECT_EQ(inject(2, pki.device, {}), UV_REQUIRED) << "a PIN is set: the MAC is needed";
  // No MAC is sent here, yet the answer is CHAIN_INCOMPLETE. The same kind of request gets
  // UV_REQUIRED once the chain is complete, so completeness is checked before the MAC.
  EXPECT_EQ(exchange(CERT_CHAIN_LOCK, {}).status(), CHAIN_INCOMPLETE);
  EXPECT_EQ(inject(2, pki.device, token), OK);
  EXPECT_EQ(inject(5, pki.inter, token), OK);
  EXPECT_EQ(inject(6, pki.issuing, token), OK);
  // The refused upload must leave slot 4 empty: the lock still finds the chain incomplete, and the
  // real root is accepted afterwards.
  EXPECT_EQ(inject(4, Bytes(700, 0x30), token), CERT_INVALID) << "not X.509";
  EXPECT_EQ(exchange(CERT_CHAIN_LOCK, cb::map({{1, cb::bytes(token_mac(token, CERT_CHAIN_LOCK))}}))
                .status(),
            CHAIN_INCOMPLETE);
  EXPECT_EQ(inject(4, pki.root, token), OK);
  EXPECT_EQ(inject(1, Bytes(500, 0xFA), {}), OK) << "the factory slot takes any bytes";
  // The factory slot can be written once. The read-back below still finds the first 500 bytes, so
  // the refused write changed nothing.
  EXPECT_EQ(inject(1, Bytes(10, 0xFB), {}), CERT_SLOT_USED);

  EXPECT_EQ(read_cert(2), pki.device);
  EXPECT_EQ(read_cert(5), pki.inter);
  EXPECT_EQ(read_cert(1), Bytes(500, 0xFA));
  EXPECT_EQ(exchange(CERT_READ, cb::map({{1, cb::u(7)}, {3, cb::u(0)}})).status(), 1u)
      << "empty slot";
  // An offset equal to the length is an error and not an empty chunk, so a reader has to stop once
  // it has the whole certificate.
  EXPECT_EQ(exchange(CERT_READ, cb::map({{1, cb::u(2)}, {3, cb::u(pki.device.size())}})).status(),
            INVALID_PARAM);
  EXPECT_TRUE(chain_verifies(pki, read_cert(2)));

  std::map<int, Bytes> slots = {{2, pki.device}, {4, pki.root}, {5, pki.inter}, {6, pki.issuing}};
  Reply status = exchange(CERT_CHAIN_STATUS, {});
  // Slots 4, 5 and 6 are filled, which gives 0x7. The four lengths in field 3 start at slot 4, so
  // the last one belongs to the empty slot 7 and is 0.
  EXPECT_EQ(status.u(1), 0x7u);
  EXPECT_EQ(status.u(2), 0u);
  ASSERT_EQ(status.keys.at(3).items.size(), 4u);
  EXPECT_EQ(status.keys.at(3).items[0].u, pki.root.size());
  EXPECT_EQ(status.keys.at(3).items[3].u, 0u);
  EXPECT_EQ(status.bytes(4), chain_hash(slots));
  EXPECT_EQ(status.u(5), 1u);
  Reply info = exchange(GET_INFO, {});
  EXPECT_EQ(info.u(5), 1u);
  EXPECT_EQ(info.u(10), 1u);

  EXPECT_EQ(exchange(CERT_CHAIN_LOCK, Bytes{0xA0}).status(), UV_REQUIRED);
  Reply lock =
      exchange(CERT_CHAIN_LOCK, cb::map({{1, cb::bytes(token_mac(token, CERT_CHAIN_LOCK))}}));
  ASSERT_EQ(lock.status(), OK);
  EXPECT_EQ(lock.u(1), 0x7u);
  EXPECT_EQ(lock.bytes(2), chain_hash(slots));
  EXPECT_EQ(exchange(CERT_CHAIN_STATUS, {}).u(2), 1u);
  EXPECT_EQ(exchange(CERT_CHAIN_LOCK, cb::map({{1, cb::bytes(token_mac(token, CERT_CHAIN_LOCK))}}))
                .status(),
            CERT_LOCKED);
  // The lock covers slot 7, which was never filled, as well as the slots already in use.
  EXPECT_EQ(inject(7, pki.issuing, token), CERT_LOCKED);
  EXPECT_EQ(inject(2, pki.device, token), CERT_LOCKED);
}

TEST(TolkCerts, DeviceInitClearsTheChainOnlyOnADevelopmentImage) {
  for (bool dev_image : {false, true}) {
    Device dev(dev_image ? "dev" : "");
    Pki pki = provision(dev);
    for (auto [slot, der] : std::vector<std::pair<std::uint8_t, Bytes>>{
             {2, pki.device}, {4, pki.root}, {5, pki.inter}, {6, pki.issuing}}) {
      ASSERT_EQ(inject(slot, der, {}), OK) << "no PIN yet: factory state";
    }
    // Injection and locking have to come before set_pin. 0xA0 is an empty CBOR map, so this
    // request has no MAC and would get UV_REQUIRED once a PIN is set.
    ASSERT_EQ(exchange(CERT_CHAIN_LOCK, Bytes{0xA0}).status(), OK);
    set_pin();
    Bytes token = plain_token();
    ASSERT_EQ(manage(token, "k", 1).status(), OK);
    // Raises the DIK counter to 1, so that the 0 read after DEVICE_INIT shows a reset and not an
    // untouched counter.
    ASSERT_EQ(exchange(DIK_ATTESTATION, cb::map({{1, cb::bytes(Bytes{1})}})).status(), OK);
    Bytes dik = dik_pub();

    // No MAC is sent although a PIN is set. On both images this clears the PIN, the keys and the
    // DIK counter; only the fate of the chain depends on the image.
    ASSERT_EQ(exchange(DEVICE_INIT, {}).status(), OK);
    Reply info = exchange(GET_INFO, {});
    EXPECT_EQ(info.u(9), 0u) << "PIN cleared";
    EXPECT_EQ(exchange(ASK_LIST, {}).keys.at(1).items.size(), 0u);
    EXPECT_EQ(exchange(GET_COUNTER, cb::map({{1, cb::u(1)}})).u(1), 0u);
    EXPECT_EQ(dik_pub(), dik) << "the DIK stays";
    Reply chain = exchange(CERT_CHAIN_STATUS, {});
    EXPECT_EQ(chain.u(2), dev_image ? 0u : 1u) << "dev image " << dev_image;
    EXPECT_EQ(chain.u(5), dev_image ? 0u : 1u);
  }
}

}  // namespace
