// SHA-256 and HMAC-SHA-256 of libhexra_tolk: published examples, the
// Wycheproof HMAC vectors, padding boundaries and the incremental contexts
// against OpenSSL, key handling at the block size, aliasing of output and
// input.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hexra/tolk.h"
#include "hmac.h"
#include "hmac_oracle.h"
#include "sha256.h"
#include "sha256_blocks.h"
#include "wycheproof.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using hexra::tolk_test::unhex;

// Takes the characters without a terminating zero, which would otherwise be hashed along with the
// message.
Bytes of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One-shot digest. An empty vector may hand over a null pointer with length 0, which the function
// has to accept.
Bytes sha(const Bytes &m) {
  Bytes out(32);
  tolk_sha256(m.data(), m.size(), out.data());
  return out;
}

Bytes hmac(const Bytes &k, const Bytes &m) {
  Bytes out(32);
  tolk_hmac_sha256(k.data(), k.size(), m.data(), m.size(), out.data());
  return out;
}

TEST(Sha256, PublishedExamples) {
  struct Case {
    Bytes msg;
    const char *digest;
  };
  // The lengths matter as much as the texts. The 56-byte message no longer has room for the
  // padding byte and the 8-byte length in its block (56 + 1 + 8 = 65), so a second block is
  // needed. The million bytes fill 15625 blocks exactly.
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
          "lmnopqrsmnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) EXPECT_EQ(sha(c.msg), unhex(c.digest)) << c.msg.size() << " bytes";
  // A null pointer with length 0 is the empty message.
  Bytes out(32);
  tolk_sha256(nullptr, 0, out.data());
  EXPECT_EQ(out, unhex(cases[0].digest));
}

TEST(Sha256, EveryLengthAroundThePaddingBoundariesMatchesOpenSSL) {
  Bytes msg(300);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + 7);
  // Covers the steps where the padding spills into another block, such as 55 to 56 and 119 to 120
  // bytes, and the full blocks at 64, 128, 192 and 256.
  for (std::size_t n = 0; n <= msg.size(); ++n) {
    Bytes want(32);
    SHA256(msg.data(), n, want.data());
    Bytes got(32);
    tolk_sha256(msg.data(), n, got.data());
    ASSERT_EQ(got, want) << n << " bytes";
  }
}

TEST(Sha256, IncrementalUpdatesInAnySplitGiveTheSameDigest) {
  Bytes msg(200);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  const Bytes want = sha(msg);
  for (std::size_t a = 0; a <= msg.size(); a += 7) {
    // Starting b at a makes the middle piece empty, and a = 0 does the same for the first, so
    // empty updates are covered along with pieces that end inside a block.
    for (std::size_t b = a; b <= msg.size(); b += 13) {
      hexra::tolk::Sha256 ctx;
      hexra::tolk::sha256_init(ctx);
      hexra::tolk::sha256_update(ctx, msg.data(), a);
      hexra::tolk::sha256_update(ctx, msg.data() + a, b - a);
      hexra::tolk::sha256_update(ctx, msg.data() + b, msg.size() - b);
      Bytes got(32);
      hexra::tolk::sha256_final(ctx, got.data());
      ASSERT_EQ(got, want) << "split at " << a << ", " << b;
    }
  }
}

// Both block functions, whichever one this processor picks for tolk_sha256,
// over runs of one to many blocks from unaligned data and any chaining state.
TEST(Sha256, PortableAndAcceleratedBlocksAgree) {
  // One byte more than 40 blocks, so that the data can be read from offset 1 and is not aligned.
  Bytes data(64 * 40 + 1);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
  for (std::size_t blocks : {1u, 2u, 3u, 17u, 40u}) {
    std::uint32_t start[8];
    // The state differs for each run length and is not the standard initial value, so a function
    // that ignored the state passed in would be caught.
    for (unsigned i = 0; i < 8; ++i) start[i] = 0x9E3779B9u * (i + static_cast<unsigned>(blocks));
    std::uint32_t portable[8];
    // The block functions update the state in place, so each one needs its own copy of the same
    // start.
    std::memcpy(portable, start, sizeof start);
    hexra::tolk::sha256_blocks_portable(portable, data.data() + 1, blocks);
    std::uint32_t chosen[8];
    std::memcpy(chosen, start, sizeof start);
    hexra::tolk::sha256_blocks(chosen, data.data() + 1, blocks);
    EXPECT_EQ(0, std::memcmp(portable, chosen, sizeof start)) << blocks << " blocks";
    // The direct call is made only where the processor supports it. Elsewhere the comparison of
    // the portable and the chosen function still runs.
    if (hexra::tolk::sha256_accelerated_available()) {
      std::uint32_t accelerated[8];
      std::memcpy(accelerated, start, sizeof start);
      hexra::tolk::sha256_blocks_accelerated(accelerated, data.data() + 1, blocks);
      EXPECT_EQ(0, std::memcmp(portable, accelerated, sizeof start)) << blocks << " blocks";
    }
  }
}

TEST(HmacSha256, Rfc4231) {
  struct Case {
    int number;
    Bytes key;
    Bytes data;
    const char *mac;  // case 5 is truncated to 128 bits
  };
  Bytes key4(25);
  for (std::size_t i = 0; i < key4.size(); ++i) key4[i] = static_cast<std::uint8_t>(i + 1);
  const Case cases[] = {
      {1, Bytes(20, 0x0b), of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, of("Jefe"), of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, key4, Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, Bytes(20, 0x0c), of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, Bytes(131, 0xaa), of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, Bytes(131, 0xaa),
       of("This is a test using a larger than block-size key and a larger than block-size data. "
          "The "
          "key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto &c : cases) {
    const Bytes want = unhex(c.mac);
    Bytes got = hmac(c.key, c.data);
    // Cuts the result to the length of the expected value: 16 bytes in case 5, while the other
    // cases keep all 32.
    got.resize(want.size());
    EXPECT_EQ(got, want) << "test case " << c.number;
  }
}

TEST(HmacSha256, WycheproofFullLengthTags) {
  const auto doc = hexra::tolk_test::load_wycheproof("hmac_sha256_test.json");
  int run = 0;
  for (const auto &group : doc.at("testGroups")) {
    // The tag size is given in bits. Groups with shorter tags are left out because the comparison
    // below is against the full 32-byte result.
    if (group.at("tagSize").get<int>() != 256) continue;
    for (const auto &t : group.at("tests")) {
      const Bytes got = hmac(unhex(t.at("key")), unhex(t.at("msg")));
      const bool match = got == unhex(t.at("tag"));
      const std::string result = t.at("result");
      // Checks both directions: a valid case must match and an invalid one must not, so a wrong
      // tag that compared equal would fail the test too.
      EXPECT_EQ(match, result == "valid")
          << "tcId " << t.at("tcId") << " (" << t.at("comment") << ")";
      ++run;
    }
  }
  // Without this the test would pass on a file whose groups were all skipped.
  EXPECT_GT(run, 0) << "no full-length cases were read";
}

TEST(HmacSha256, KeyAtTheBlockSizeIsUsedDirectlyAndOneByteMoreIsHashed) {
  const Bytes msg = of("token mac message");
  Bytes k64(64), k65(65);
  for (std::size_t i = 0; i < k65.size(); ++i) k65[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The short key is the first 64 bytes of the long one, so an implementation that cut the key
  // instead of hashing it would give equal MACs for both.
  std::copy(k65.begin(), k65.begin() + 64, k64.begin());

  // 64 bytes: H((K ^ opad) || H((K ^ ipad) || m)) with K itself.
  Bytes ipad(64), opad(64);
  for (std::size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<std::uint8_t>(k64[i] ^ 0x36);
    opad[i] = static_cast<std::uint8_t>(k64[i] ^ 0x5C);
  }
  // Builds the HMAC by hand from plain SHA-256, which shows that a 64-byte key enters the pads as
  // it is.
  Bytes inner = ipad;
  inner.insert(inner.end(), msg.begin(), msg.end());
  Bytes outer = opad;
  const Bytes ih = sha(inner);
  outer.insert(outer.end(), ih.begin(), ih.end());
  EXPECT_EQ(hmac(k64, msg), sha(outer));

  // 65 bytes: the key is replaced by its digest.
  EXPECT_EQ(hmac(k65, msg), hmac(sha(k65), msg));
  EXPECT_NE(hmac(k65, msg), hmac(k64, msg));
  EXPECT_EQ(hmac(k65, msg), hexra::tolk_test::hmac_sha256(k65, msg));

  // Shorter keys are zero-padded: a trailing zero byte changes nothing.
  const Bytes k20(20, 0x42);
  Bytes k21 = k20;
  k21.push_back(0);
  // The equality follows from the zero padding, so two different keys can share a MAC when they
  // differ only in trailing zeros within the block size.
  EXPECT_EQ(hmac(k20, msg), hmac(k21, msg));
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  Bytes got(32);
  // Both pointers are null with length 0, so neither may be read; the result is the MAC of an
  // empty message under an all-zero block.
  tolk_hmac_sha256(nullptr, 0, nullptr, 0, got.data());
  EXPECT_EQ(got, unhex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(HmacSha256, OutputMayOverlapKeyOrMessage) {
  const Bytes key(32, 0x0F);
  const Bytes msg = of("sixty-four bytes of message..................................!!");
  const Bytes want = hmac(key, msg);

  Bytes key_buf = key;
  // The key is needed twice, for the inner and the outer hash, so both pads must be derived from
  // it before the output is written over it.
  tolk_hmac_sha256(key_buf.data(), key_buf.size(), msg.data(), msg.size(), key_buf.data());
  EXPECT_EQ(key_buf, want);

  Bytes msg_buf = msg;
  tolk_hmac_sha256(key.data(), key.size(), msg_buf.data(), msg_buf.size(), msg_buf.data());
  // Only the first 32 bytes are compared, because the MAC overwrites the start of the message and
  // leaves the rest of the buffer as it was.
  EXPECT_EQ(Bytes(msg_buf.begin(), msg_buf.begin() + 32), want);

  Bytes digest_buf = msg;
  tolk_sha256(digest_buf.data(), digest_buf.size(), digest_buf.data());
  EXPECT_EQ(Bytes(digest_buf.begin(), digest_buf.begin() + 32), sha(msg));
}

TEST(HmacSha256, IncrementalContextMatchesOneShot) {
  const Bytes key(100, 0x77);  // longer than a block
  Bytes msg(150);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
  // The first and last splits make one of the two updates empty. The others end before, between
  // and after the block boundaries at 64 and 128, so the buffering of partial blocks is exercised.
  for (std::size_t split = 0; split <= msg.size(); split += 10) {
    hexra::tolk::HmacSha256 ctx;
    hexra::tolk::hmac_sha256_init(ctx, key.data(), key.size());
    hexra::tolk::hmac_sha256_update(ctx, msg.data(), split);
    hexra::tolk::hmac_sha256_update(ctx, msg.data() + split, msg.size() - split);
    Bytes got(32);
    hexra::tolk::hmac_sha256_final(ctx, got.data());
    ASSERT_EQ(got, hmac(key, msg)) << "split at " << split;
  }
}

}  // namespace
