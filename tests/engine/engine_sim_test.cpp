// The engine client through the unmodified libhexra and the simulator's hash,
// HMAC and CMAC engines: known answers from the Wycheproof files, OpenSSL as
// the oracle for every hash identifier with random lengths and update splits,
// and a key held in a slot against the same key in the call.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/hex.h"
#include "engine_sim_fixture.h"
#include "hexra/engine.h"
#include "wycheproof.h"

namespace {

using hexra::engine_test::addr;
using hexra::engine_test::Bytes;
using hexra::engine_test::EngineSim;
using hexra::engine_test::report;
using hexra::engine_test::VectorRun;
using hexra::tolk_test::load_wycheproof;
using hexra::tolk_test::unhex;

// Runs HMAC, CMAC and hash calls against a simulated device that the fixture opens before each
// test body and closes after it. The MAC tests hand run_mac_file a callable wrapping the one-shot
// call; it feeds in the cases and returns the tallies that report prints, and report fails a run
// in which nothing was checked. The hash test compares a streamed digest with both OpenSSL and the
// one-shot call. The slot test needs its keys stored in the simulator before the calls that name
// them.
constexpr std::uint32_t kKeyInCall = 0, kKeyInSlot = 1;
constexpr std::uint32_t kCipherAes = 0;
// Limits in bits: 1280 is 160 bytes and 512 is 64 bytes. The skip in run_mac_file is strictly
// greater-than, so a key of exactly the limit is still sent.
constexpr std::uint32_t kHmacKeyBitsMax = 1280, kCmacKeyBitsMax = 512;

// Copies only the dlen bytes reported, so comparing two results compares their lengths too. dlen
// must not exceed the dgst array.
Bytes digest_of(const vorn_dgst_t &md) { return Bytes(md.dgst, md.dgst + md.dlen); }

// A MAC file's cases: valid ones give the tag (its first tagSize bits), invalid
// ones are refused by the device or give another tag. Keys the frame cannot
// carry are skipped, and named.
template <typename Compute>
VectorRun run_mac_file(const std::string &file, std::uint32_t key_bits_max, Compute compute) {
  VectorRun run;
  const auto doc = load_wycheproof(file);
  for (const auto &group : doc["testGroups"]) {
    // tagSize counts bits: 128 gives 16 bytes, and only that prefix of a longer digest is
    // compared.
    const auto tag_bytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto &t : group["tests"]) {
      const Bytes key = unhex(t["key"]), msg = unhex(t["msg"]), tag = unhex(t["tag"]);
      const std::string id = file + " tcId " + std::to_string(t["tcId"].get<int>());
      // A skipped case never reaches compute and does not count as checked; for HMAC a 161-byte
      // key is 1288 bits, above 1280.
      if (key.size() * 8 > key_bits_max) {
        run.skipped.push_back(id + " (key of " + std::to_string(key.size() * 8) + " bits)");
        continue;
      }
      vorn_dgst_t md{};
      const vorn_status_t st = compute(md, key, msg);
      // The length test has to precede the copy, so that a digest shorter than the tag is never
      // read past its reported end.
      const bool same =
          st == SUCCESS && md.dlen >= tag_bytes && Bytes(md.dgst, md.dgst + tag_bytes) == tag;
      // Every result word other than "valid" lands in the else branch, where a refusal and a
      // differing tag pass alike.
      if (t["result"] == "valid") {
        EXPECT_EQ(st, SUCCESS) << id;
        EXPECT_TRUE(same) << id;
      } else {
        EXPECT_FALSE(same) << id << " (" << t["result"] << ")";
      }
      ++run.checked;
    }
  }
  return run;
}

TEST_F(EngineSim, HmacKnownAnswers) {
  const std::pair<const char *, std::uint32_t> files[] = {{"hmac_sha224_test.json", 2},
                                                          {"hmac_sha256_test.json", 3},
                                                          {"hmac_sha384_test.json", 4},
                                                          {"hmac_sha512_test.json", 5}};
  for (const auto &[file, hash] : files) {
    // The init-capture gives the lambda an ordinary variable; before C++20 a structured binding
    // cannot be captured directly.
    const VectorRun run = run_mac_file(
        file, kHmacKeyBitsMax, [hash = hash](vorn_dgst_t &md, const Bytes &key, const Bytes &msg) {
          return _vorn_hmac(&md, msg.data(), static_cast<std::uint32_t>(msg.size()), hash,
                            kKeyInCall, addr(key), static_cast<std::uint32_t>(key.size() * 8));
        });
    report(file, run);
  }
}

TEST_F(EngineSim, CmacKnownAnswers) {
  const VectorRun run = run_mac_file(
      "aes_cmac_test.json", kCmacKeyBitsMax,
      [](vorn_dgst_t &md, const Bytes &key, const Bytes &msg) {
        return _vorn_cmac(&md, msg.data(), static_cast<std::uint32_t>(msg.size()), kCipherAes,
                          kKeyInCall, addr(key), static_cast<std::uint32_t>(key.size() * 8));
      });
  report("aes_cmac_test.json", run);
}

// Identifiers above 7 all fall to SM3, so callers have to keep to 0 through 8.
const EVP_MD *oracle_md(std::uint32_t hash) {
  switch (hash) {
    case 0: return EVP_sha1();
    case 1: return EVP_md5();
    case 2: return EVP_sha224();
    case 3: return EVP_sha256();
    case 4: return EVP_sha384();
    case 5: return EVP_sha512();
    case 6: return EVP_sha512_224();
    case 7: return EVP_sha512_256();
    default: return EVP_sm3();
  }
}

// The buffer starts at OpenSSL's largest digest size and is cut to the length EVP_Digest reports,
// so a device digest of another length compares unequal.
Bytes oracle_hash(std::uint32_t hash, const Bytes &msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &n, oracle_md(hash), nullptr), 1);
  out.resize(n);
  return out;
}

TEST_F(EngineSim, EveryHashAgreesWithOpenSslOverRandomLengthsAndSplits) {
  // The fixed seed repeats the same generator output on every run, so a failing case can be
  // reproduced.
  std::mt19937 rng(20261215);
  for (std::uint32_t hash = 0; hash <= 8; ++hash) {
    for (int round = 0; round < 6; ++round) {
      Bytes msg(std::uniform_int_distribution<std::size_t>(0, 700)(rng));
      for (auto &b : msg) b = static_cast<std::uint8_t>(rng());
      SCOPED_TRACE("hash " + std::to_string(hash) + ", " + std::to_string(msg.size()) + " bytes");
      vorn_hmac_ctx ctx;
      ASSERT_EQ(vorn_hash_init(&ctx, hash), SUCCESS);
      // A draw of 0 sends an empty update and leaves the position alone; the loop then draws
      // again. With 450 bytes and draws of 200, 0, 180 and 150, the last piece is cut to the 70
      // bytes left. An empty message gets no update at all.
      for (std::size_t at = 0; at < msg.size();) {
        const std::size_t n =
            std::min(msg.size() - at, std::uniform_int_distribution<std::size_t>(0, 200)(rng));
        ASSERT_EQ(vorn_hash_update(&ctx, msg.data() + at, static_cast<std::uint32_t>(n)), SUCCESS);
        at += n;
      }
      vorn_dgst_t md{};
      ASSERT_EQ(vorn_hash_final(&ctx, &md), SUCCESS);
      EXPECT_EQ(digest_of(md), oracle_hash(hash, msg));
      vorn_dgst_t once{};
      ASSERT_EQ(vorn_hash(&once, msg.data(), static_cast<std::uint32_t>(msg.size()), hash),
                SUCCESS);
      EXPECT_EQ(digest_of(once), digest_of(md));
    }
  }
}

TEST_F(EngineSim, KeyInASlotGivesTheSameResultAsTheKeyInTheCall) {
  const Bytes hmac_key =
      unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021");
  const Bytes cmac_key = unhex("2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe");
  // The 1 and 3 match the key type and slot number passed to _vorn_hmac below; the CMAC key goes
  // to slot 9 likewise.
  ASSERT_EQ(sim_.ctl("key-put " + serial_ + " 1 3 " + hexra::client::to_hex(hmac_key)).exit_code,
            0);
  ASSERT_EQ(sim_.ctl("key-put " + serial_ + " 1 9 " + hexra::client::to_hex(cmac_key)).exit_code,
            0);
  // 333 is 5 * 64 + 13 and also 20 * 16 + 13, so both MACs end on a partial block.
  const Bytes msg(333, 0x5C);
  const auto len = static_cast<std::uint32_t>(msg.size());
  const auto hmac_bits = static_cast<std::uint32_t>(hmac_key.size() * 8);
  const auto cmac_bits = static_cast<std::uint32_t>(cmac_key.size() * 8);

  vorn_dgst_t in_call{}, in_slot{};
  ASSERT_EQ(_vorn_hmac(&in_call, msg.data(), len, 3, kKeyInCall, addr(hmac_key), hmac_bits),
            SUCCESS);
  // For a slot key the address argument carries the slot number, while the bit length is still
  // passed.
  ASSERT_EQ(_vorn_hmac(&in_slot, msg.data(), len, 3, kKeyInSlot, 3, hmac_bits), SUCCESS);
  EXPECT_EQ(digest_of(in_slot), digest_of(in_call));
  // Pinning the length rules out two empty digests passing as equal.
  EXPECT_EQ(in_call.dlen, 32u);

  ASSERT_EQ(
      _vorn_cmac(&in_call, msg.data(), len, kCipherAes, kKeyInCall, addr(cmac_key), cmac_bits),
      SUCCESS);
  ASSERT_EQ(_vorn_cmac(&in_slot, msg.data(), len, kCipherAes, kKeyInSlot, 9, cmac_bits), SUCCESS);
  EXPECT_EQ(digest_of(in_slot), digest_of(in_call));
  EXPECT_EQ(in_call.dlen, 16u);

  // An empty slot is the device's refusal, passed on as its status.
  vorn_dgst_t none{};
  EXPECT_NE(_vorn_hmac(&none, msg.data(), len, 3, kKeyInSlot, 4, hmac_bits), SUCCESS);
}

}  // namespace
