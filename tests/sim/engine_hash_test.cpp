// The simulator's hash and HMAC engine (feature 2) and CMAC engine (feature 3)
// in raw frames through libhexra: each frame is built here from its layout
// (feature, sub-command, total length, fields at their offsets) and every
// result is checked against OpenSSL computed in the test.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_device.h"
#include "engine_raw_frames.h"
#include "hexra/link.h"
#include "sim_fixture.h"

namespace {

using namespace hexra::sim_test;

// Builds raw command frames for two engines, sends them to a simulated device and compares each
// result with one OpenSSL computes from the same bytes. A run is an init frame, then updates, then
// a final that returns the result; the key or algorithm goes only in the init, so that order is
// fixed. Hash and HMAC share one engine and so one running stream, while CMAC keeps its own. The
// stream state lives in the device between frames, which is why the tests can interleave, replace
// or break off runs and then look at the statuses.
constexpr std::uint8_t kFeatureHash = 2;
constexpr std::uint8_t kFeatureCmac = 3;

constexpr std::uint16_t kFinalReply = 73;
// Enough for the longest result here, the 64 bytes of SHA-512.
constexpr std::size_t kResultRoom = 64;

using Result = Answer;

// Algorithm id at 6, key type at 7, slot at 8, key length in bits as four bytes at 9 to 12, key
// bytes from 13. HMAC and CMAC inits share this layout and differ in total length. For a slot key
// the bits still have to match the stored key, or the init gives kBadLength.
std::vector<Field> key_fields(std::uint8_t id, const Key &key) {
  return {{6, {id}}, {7, {key.type}}, {8, {key.slot}}, {9, u32(key.bits)}, {13, key.bytes}};
}

Frame hash_init(std::uint8_t id) { return {kFeatureHash, 0, 9, {{6, {id}}}}; }
// The total stays 175 whatever the key length. Key bytes start at 13 and 160 of them is the most
// accepted, so the longest key ends at offset 173.
Frame hmac_init(std::uint8_t id, const Key &key) {
  return {kFeatureHash, 3, 175, key_fields(id, key)};
}
// Cipher ids are separate from hash ids: 0 is AES, with the variant picked by the key bits, and 1
// is SM4.
Frame cmac_init(std::uint8_t cipher, const Key &key) {
  return {kFeatureCmac, 0, 79, key_fields(cipher, key)};
}

// The update and final frames of one engine's stream.
struct Stream {
  std::uint8_t feature;
  std::uint8_t update_sub;
  std::uint32_t update_total;
  std::uint8_t final_sub;
  std::uint32_t final_total;

  // The honest form: the count field equals the number of bytes carried.
  Frame update(const Bytes &data) const {
    return update_count(static_cast<std::uint32_t>(data.size()), data);
  }
  // Takes the count apart from the data so a refusal test can claim a length the data doesn't
  // have, such as 129 with 128 bytes. The frame total stays update_total even for a short piece;
  // only the count tells the engine how much to absorb.
  Frame update_count(std::uint32_t count, const Bytes &data) const {
    return {feature, update_sub, update_total, {{6, u32(count)}, {10, data}}};
  }
  // Carries no fields. Unlike init and update, it names a reply length and room for the result.
  Frame final() const { return {feature, final_sub, final_total, {}, kFinalReply, kResultRoom}; }
};

// Data starts at offset 10, so a 140-byte update has room for the 128-byte block of SHA-512, and
// the 28-byte CMAC update for one 16-byte block.
constexpr Stream kHash{kFeatureHash, 1, 140, 2, 8};
// The HMAC final is 140 bytes long although it carries no fields; one of 8 bytes, the length the
// hash final uses, gives kBadPayload.
constexpr Stream kHmac{kFeatureHash, 4, 140, 5, 140};
constexpr Stream kCmac{kFeatureCmac, 1, 28, 2, 28};

// Feeds msg in pieces of `chunk` bytes (the last one shorter), then the final.
Result feed_and_finish(const Stream &stream, const Bytes &msg, std::size_t chunk) {
  // chunk must not be 0, or a non-empty message would never advance. An empty message skips the
  // loop and goes straight to the final. With 1000 bytes and a chunk of 13, 76 full pieces cover
  // 988 bytes and the last one carries 12.
  for (std::size_t at = 0; at < msg.size(); at += chunk) {
    std::size_t n = std::min(chunk, msg.size() - at);
    int status = send(stream.update(Bytes(msg.begin() + static_cast<std::ptrdiff_t>(at),
                                          msg.begin() + static_cast<std::ptrdiff_t>(at + n))))
                     .status;
    // Stops at the first refused update without sending the final, so the caller sees that status
    // with an empty output and not a result over part of the message.
    if (status != 0) return {status, {}, {}, {}};
  }
  return send(stream.final());
}

// A refused init returns at once; sending the updates anyway would hide its status behind a later
// kNoStream.
Result run(const Frame &init, const Stream &stream, const Bytes &msg, std::size_t chunk) {
  int status = send(init).status;
  if (status != 0) return {status, {}, {}, {}};
  return feed_and_finish(stream, msg, chunk);
}

// ---- OpenSSL in the test -------------------------------------------------------

bool have_digest(const char *name) {
  // The fetch gives null when no loaded provider offers the digest, as can happen with SM3 or MD5
  // in some builds. EVP_MD_free accepts null.
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_free(md);
  return md != nullptr;
}

// Throws when the digest is unavailable, so a missing algorithm can't pass for an empty expected
// value.
Bytes digest(const char *name, const Bytes &msg) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr),
                                                     EVP_MD_free);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (!md || EVP_Digest(msg.data(), msg.size(), out.data(), &len, md.get(), nullptr) != 1) {
    throw std::runtime_error(std::string("no digest ") + name);
  }
  // The buffer was sized for the largest digest; cut it to the real length so that comparing
  // vectors works, for example 20 bytes for SHA1.
  out.resize(len);
  return out;
}

// HMAC with a digest, CMAC with a cipher, one shot.
Bytes mac(const char *algorithm, const char *sub_algorithm, const Bytes &key, const Bytes &msg) {
  // data() of an empty vector may be null, and OpenSSL reads a null key as no key given. A valid
  // pointer with length 0 passes a real empty key, which the zero-length HMAC case needs.
  static const std::uint8_t kNoKey = 0;
  Bytes out(64);
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, algorithm, nullptr, sub_algorithm, nullptr,
                key.empty() ? &kNoKey : key.data(), key.size(), msg.data(), msg.size(), out.data(),
                out.size(), &len) == nullptr) {
    throw std::runtime_error(std::string("no ") + algorithm + " " + sub_algorithm);
  }
  out.resize(len);
  return out;
}

// ---- the device ------------------------------------------------------------------

using Device = EngineDevice;

// block is the hash's block size and also the longest update the engine takes for it. The id goes
// into the init frame at offset 6.
struct HashCase {
  std::uint8_t id;
  const char *name;  // OpenSSL's
  std::size_t block;
};

// Ids run from 0 to 8 without a gap; 9 is the first one the refusal tests expect to be unknown.
constexpr HashCase kHashes[] = {
    {0, "SHA1", 64},        {1, "MD5", 64},         {2, "SHA224", 64},
    {3, "SHA256", 64},      {4, "SHA384", 128},     {5, "SHA512", 128},
    {6, "SHA512-224", 128}, {7, "SHA512-256", 128}, {8, "SM3", 64},
};

// ---- hash ------------------------------------------------------------------------

TEST(EngineHash, EveryHashMatchesOpenSSLOverBlocksAndUnevenPieces) {
  // The constructor opens the command interface and the destructor closes it, so dev has to live
  // as long as frames are sent, even where the test never names it again.
  Device dev;
  for (const HashCase &hash : kHashes) {
    if (!have_digest(hash.name)) {
      // Where OpenSSL lacks the digest there is nothing to compare with, and the simulator is
      // expected to refuse the id as well.
      EXPECT_EQ(send(hash_init(hash.id)).status, kUnknownId) << hash.name;
      continue;
    }
    // The lengths sit around the block edge, where padding changes: 63, 64 and 65 for SHA256, 127,
    // 128 and 129 for SHA512. Then come the empty message and one of many blocks.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, hash.block - 1, hash.block,
                               hash.block + 1, std::size_t{1000}}) {
      Bytes msg = random_bytes(length);
      Bytes expected = digest(hash.name, msg);
      // One block per update as the client sends them, and pieces of 13 bytes.
      for (std::size_t chunk : {hash.block, std::size_t{13}}) {
        SCOPED_TRACE(std::string(hash.name) + " over " + std::to_string(length) +
                     " bytes in pieces of " + std::to_string(chunk));
        Result r = run(hash_init(hash.id), kHash, msg, chunk);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.output, expected);
      }
    }
  }
}

// 50 bytes leave a partial SHA256 block pending, so the empty update after them must neither pad
// nor flush it. The one before them must not count as data either.
TEST(EngineHash, EmptyUpdatesChangeNothing) {
  Device dev;
  Bytes msg = random_bytes(50);
  ASSERT_EQ(send(hash_init(3)).status, 0);
  ASSERT_EQ(send(kHash.update({})).status, 0);
  ASSERT_EQ(send(kHash.update(msg)).status, 0);
  ASSERT_EQ(send(kHash.update({})).status, 0);
  Result r = send(kHash.final());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, digest("SHA256", msg));
}

// ---- HMAC ------------------------------------------------------------------------

TEST(EngineHmac, MatchesOpenSSLForKeysOfEveryLength) {
  struct Case {
    std::uint8_t id;
    const char *name;
    std::size_t block;
    std::size_t key_bytes;
  };
  // The key lengths follow HMAC's rule that a key longer than the block is hashed first: 64 is
  // used as it is, 65 is hashed. 0 and 160 are the ends of the accepted range.
  const Case cases[] = {
      {3, "SHA256", 64, 0},    {3, "SHA256", 64, 32},     {3, "SHA256", 64, 64},
      {3, "SHA256", 64, 65},   {3, "SHA256", 64, 160},    {0, "SHA1", 64, 20},
      {1, "MD5", 64, 16},      {2, "SHA224", 64, 28},     {4, "SHA384", 128, 48},
      {5, "SHA512", 128, 129}, {6, "SHA512-224", 128, 1}, {7, "SHA512-256", 128, 160},
  };
  Device dev;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with a key of " + std::to_string(c.key_bytes) + " bytes");
    Bytes key = random_bytes(c.key_bytes);
    // Three full updates and a short one of 5 bytes; for SHA256 that is 197 bytes.
    Bytes msg = random_bytes(3 * c.block + 5);
    Result r = run(hmac_init(c.id, in_frame(key)), kHmac, msg, c.block);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, mac("HMAC", c.name, key, msg));
  }
}

TEST(EngineHmac, KeyInASlotGivesTheResultOfTheSameKeyInTheFrameAndSurvivesARestart) {
  Device dev;
  Bytes key = random_bytes(32);
  Bytes msg = random_bytes(1000);
  Bytes expected = mac("HMAC", "SHA256", key, msg);
  dev.put_key(1, 5, key);
  Result framed = run(hmac_init(3, in_frame(key)), kHmac, msg, 64);
  // 256 is the length in bits of the 32-byte key stored in slot 5.
  Result slotted = run(hmac_init(3, in_slot(5, 256)), kHmac, msg, 64);
  ASSERT_EQ(framed.status, 0);
  ASSERT_EQ(slotted.status, 0);
  EXPECT_EQ(framed.output, expected);
  EXPECT_EQ(slotted.output, expected);

  dev.restart();
  // A whole new run with its own init: the test asks only that the stored key outlives the
  // restart, not a stream.
  slotted = run(hmac_init(3, in_slot(5, 256)), kHmac, msg, 64);
  ASSERT_EQ(slotted.status, 0);
  EXPECT_EQ(slotted.output, expected);

  // key-put replaces the slot's key.
  Bytes other = random_bytes(20);
  dev.put_key(1, 5, other);
  // The new key has 20 bytes, so the init has to say 160 bits; the old 256 would no longer match
  // the slot.
  slotted = run(hmac_init(3, in_slot(5, 160)), kHmac, msg, 64);
  ASSERT_EQ(slotted.status, 0);
  EXPECT_EQ(slotted.output, mac("HMAC", "SHA256", other, msg));
}

// ---- CMAC ------------------------------------------------------------------------

TEST(EngineCmac, MatchesOpenSSLForEveryCipherAndKeySize) {
  struct Case {
    std::uint8_t cipher;
    const char *name;
    std::size_t key_bytes;
  };
  const Case cases[] = {
      {0, "AES-128-CBC", 16}, {0, "AES-192-CBC", 24}, {0, "AES-256-CBC", 32}, {1, "SM4-CBC", 16}};
  Device dev;
  for (const Case &c : cases) {
    Bytes key = random_bytes(c.key_bytes);
    // CMAC treats a full last block differently from a partial or empty one, so the lengths lie on
    // both sides of 16. 100 bytes make six full updates and one of 4.
    for (std::size_t length : {0u, 15u, 16u, 17u, 100u}) {
      SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(length) + " bytes");
      Bytes msg = random_bytes(length);
      Result r = run(cmac_init(c.cipher, in_frame(key)), kCmac, msg, 16);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.output, mac("CMAC", c.name, key, msg));
    }
  }
}

TEST(EngineCmac, KeyInASlot) {
  Device dev;
  Bytes key = random_bytes(32);
  Bytes msg = random_bytes(70);
  // Slot 15 is the highest accepted one; 16 is refused. The key is stored as type 1, the same as
  // for HMAC.
  dev.put_key(1, 15, key);
  Result r = run(cmac_init(0, in_slot(15, 256)), kCmac, msg, 16);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, mac("CMAC", "AES-256-CBC", key, msg));
}

// ---- streams ---------------------------------------------------------------------

TEST(EngineStreams, NewInitReplacesTheStream) {
  Device dev;
  Bytes first = random_bytes(64), second = random_bytes(64);
  Bytes key1 = random_bytes(16), key2 = random_bytes(16);

  ASSERT_EQ(send(hash_init(3)).status, 0);
  ASSERT_EQ(send(kHash.update(first)).status, 0);
  // The SHA256 stream is left without a final. Any of its state carried over would change the
  // SHA512 result.
  Result r = run(hash_init(5), kHash, second, 128);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, digest("SHA512", second));

  // An HMAC init replaces a hash stream of the same engine.
  ASSERT_EQ(send(hash_init(3)).status, 0);
  ASSERT_EQ(send(kHash.update(first)).status, 0);
  ASSERT_EQ(send(hmac_init(3, in_frame(key1))).status, 0);
  // The refused update carries the same bytes the HMAC stream gets next, so if it were absorbed
  // after all, the MAC below would cover them twice.
  EXPECT_EQ(send(kHash.update(second)).status, kNoStream);
  r = feed_and_finish(kHmac, second, 64);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, mac("HMAC", "SHA256", key1, second));

  ASSERT_EQ(send(cmac_init(0, in_frame(key1))).status, 0);
  ASSERT_EQ(send(kCmac.update(Bytes(first.begin(), first.begin() + 16))).status, 0);
  // Both the key and the 16 bytes already absorbed must be gone: the expected MAC uses key2 and
  // second alone.
  r = run(cmac_init(0, in_frame(key2)), kCmac, second, 16);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, mac("CMAC", "AES-128-CBC", key2, second));
}

TEST(EngineStreams, HashAndCmacStreamsRunSideBySide) {
  Device dev;
  Bytes msg = random_bytes(64), key = random_bytes(16);
  ASSERT_EQ(send(hash_init(3)).status, 0);
  ASSERT_EQ(send(cmac_init(0, in_frame(key))).status, 0);
  // Steps of 16 because that is the most a CMAC update may carry; the hash stream takes the same
  // pieces.
  for (std::size_t at = 0; at < msg.size(); at += 16) {
    Bytes piece(msg.begin() + static_cast<std::ptrdiff_t>(at),
                msg.begin() + static_cast<std::ptrdiff_t>(at + 16));
    ASSERT_EQ(send(kHash.update(piece)).status, 0);
    ASSERT_EQ(send(kCmac.update(piece)).status, 0);
  }
  // CMAC is finished first, while the hash stream is still open, so ending one stream must not end
  // the other.
  Result cmac = send(kCmac.final());
  Result hash = send(kHash.final());
  ASSERT_EQ(cmac.status, 0);
  ASSERT_EQ(hash.status, 0);
  EXPECT_EQ(cmac.output, mac("CMAC", "AES-128-CBC", key, msg));
  EXPECT_EQ(hash.output, digest("SHA256", msg));
}

TEST(EngineStreams, RefusedUpdateLeavesTheStreamAsItWas) {
  Device dev;
  Bytes msg = random_bytes(64);
  ASSERT_EQ(send(hash_init(3)).status, 0);
  ASSERT_EQ(send(kHash.update(msg)).status, 0);
  // The count is one above the SHA256 block while the data fills the whole field. The digest below
  // covers msg alone, so not even part of the refused data may be absorbed.
  EXPECT_EQ(send(kHash.update_count(65, random_bytes(128))).status, kBadLength);
  Result r = send(kHash.final());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.output, digest("SHA256", msg));
}

TEST(EngineStreams, RefusedInitEndsTheRunningStream) {
  Device dev;
  Bytes block = random_bytes(64), key = random_bytes(16);
  ASSERT_EQ(send(hash_init(3)).status, 0);
  ASSERT_EQ(send(kHash.update(block)).status, 0);
  // A failed init still drops the old stream, unlike a failed update, so a caller can't go on with
  // the earlier one after it.
  EXPECT_EQ(send(hash_init(9)).status, kUnknownId);
  EXPECT_EQ(send(kHash.update(block)).status, kNoStream);

  ASSERT_EQ(send(cmac_init(0, in_frame(key))).status, 0);
  // Nothing was put into slot 3 of this device, so the init fails on the key and not on its form.
  EXPECT_EQ(send(cmac_init(0, in_slot(3, 128))).status, kEmptySlot);
  EXPECT_EQ(send(kCmac.final()).status, kNoStream);
}

// ---- refusals --------------------------------------------------------------------

TEST(EngineRefusals, EachRefusalHasItsStatus) {
  struct Case {
    const char *what;
    std::vector<Frame> steps;  // all but the last succeed
    int status;                // of the last
  };
  Bytes block = random_bytes(64), key = random_bytes(32);
  // Most cases break one rule and keep the others. 0xFFFFFFF8 bits is a multiple of 8, so only the
  // size limit can refuse it. The CMAC slot case gives the stored key's true 256 bits, so it fails
  // because SM4 takes 128. Slots 9 and 0 count as empty because only slot 4 is filled below.
  const Case cases[] = {
      {"hash update before any init", {kHash.update(block)}, kNoStream},
      {"hash final before any init", {kHash.final()}, kNoStream},
      {"HMAC final before any init", {kHmac.final()}, kNoStream},
      {"CMAC update before any init", {kCmac.update(Bytes(16, 1))}, kNoStream},
      {"CMAC final before any init", {kCmac.final()}, kNoStream},
      {"hash update after the final",
       {hash_init(3), kHash.final(), kHash.update(block)},
       kNoStream},
      {"second hash final", {hash_init(3), kHash.final(), kHash.final()}, kNoStream},
      {"HMAC update on a hash stream", {hash_init(3), kHmac.update(block)}, kNoStream},
      {"hash final on an HMAC stream", {hmac_init(3, in_frame(key)), kHash.final()}, kNoStream},
      {"CMAC update after the final",
       {cmac_init(0, in_frame(Bytes(16, 2))), kCmac.final(), kCmac.update({})},
       kNoStream},
      {"hash id 9", {hash_init(9)}, kUnknownId},
      {"hash id 255", {hash_init(255)}, kUnknownId},
      {"HMAC hash id 9", {hmac_init(9, in_frame(key))}, kUnknownId},
      {"HMAC key type 2", {hmac_init(3, {2, 0, 256, {}})}, kUnknownId},
      {"HMAC key slot 16", {hmac_init(3, in_slot(16, 256))}, kUnknownId},
      {"CMAC cipher 2", {cmac_init(2, in_frame(Bytes(16, 3)))}, kUnknownId},
      {"HMAC empty slot", {hmac_init(3, in_slot(9, 256))}, kEmptySlot},
      {"CMAC empty slot", {cmac_init(0, in_slot(0, 128))}, kEmptySlot},
      {"SHA-256 update of 65 bytes",
       {hash_init(3), kHash.update_count(65, random_bytes(65))},
       kBadLength},
      {"SHA-512 update of 129 bytes",
       {hash_init(5), kHash.update_count(129, random_bytes(128))},
       kBadLength},
      {"HMAC update above the block",
       {hmac_init(2, in_frame(key)), kHmac.update_count(65, random_bytes(65))},
       kBadLength},
      {"CMAC update of 17 bytes",
       {cmac_init(0, in_frame(Bytes(16, 4))), kCmac.update_count(17, Bytes(16, 5))},
       kBadLength},
      {"HMAC key of 161 bytes", {hmac_init(3, in_frame(random_bytes(161)))}, kBadLength},
      {"HMAC key of 12 bits", {hmac_init(3, {0, 0, 12, {1, 2}})}, kBadLength},
      {"HMAC key bits near 2^32", {hmac_init(3, {0, 0, 0xFFFFFFF8u, {}})}, kBadLength},
      {"AES key of 100 bits", {cmac_init(0, {0, 0, 100, Bytes(13, 6)})}, kBadLength},
      {"AES key of 512 bits", {cmac_init(0, in_frame(Bytes(64, 7)))}, kBadLength},
      {"SM4 key of 256 bits", {cmac_init(1, in_frame(Bytes(32, 8)))}, kBadLength},
      {"slot key bits not the key's", {hmac_init(3, in_slot(4, 128))}, kBadLength},
      {"CMAC slot key of the wrong size", {cmac_init(1, in_slot(4, 256))}, kBadLength},
      {"hash init frame of 10 bytes", {{kFeatureHash, 0, 10, {{6, {3}}}}}, kBadPayload},
      {"HMAC final frame of 8 bytes",
       {hmac_init(3, in_frame(key)), {kFeatureHash, 5, 8, {}, kFinalReply, kResultRoom}},
       kBadPayload},
      {"CMAC update frame of 140 bytes", {{kFeatureCmac, 1, 140, {{6, u32(16)}}}}, kBadPayload},
      {"hash sub-command 6", {{kFeatureHash, 6, 8, {}}}, kUnknownSub},
      {"CMAC sub-command 3", {{kFeatureCmac, 3, 8, {}}}, kUnknownSub},
  };
  Device dev;
  dev.put_key(1, 4, key);  // 256 bits
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Start from no stream in either engine: a final ends a running one.
    send(kHash.final());
    // Both finals are needed although hash and HMAC share an engine, since a final of the wrong
    // kind gives kNoStream. The statuses are ignored because at least one of the two is refused
    // each time.
    send(kHmac.final());
    send(kCmac.final());
    // Writing i + 1 on the left runs no setup step for a one-step case. A setup failure ends the
    // whole test, since the status of the last step would then mean nothing.
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
      ASSERT_EQ(send(c.steps[i]).status, 0) << "step " << i;
    }
    EXPECT_EQ(send(c.steps.back()).status, c.status);
  }
}

TEST(EngineRefusals, KeyPutChecksItsArguments) {
  Device dev;
  const std::string s = dev.serial();
  // In order: key type 2, slot 16, an odd number of hex digits, characters that aren't hex, 322
  // digits or 161 bytes, and an unknown serial.
  const std::string bad[] = {s + " 2 0 00112233",
                             s + " 1 16 00112233",
                             s + " 1 0 0011223",
                             s + " 1 0 xx",
                             s + " 1 0 " + std::string(322, '0'),
                             "NOSUCH 1 0 00"};
  for (const std::string &args : bad) {
    EXPECT_EQ(dev.ctl("key-put " + args), 1) << args;
  }
  EXPECT_EQ(dev.ctl("key-put " + s + " 1 0"), 1);
  // Several of the refused commands named slot 0, so finding it empty shows that none of them
  // stored anything.
  EXPECT_EQ(send(hmac_init(3, in_slot(0, 8))).status, kEmptySlot);
  // 320 digits are 160 bytes, the longest key accepted, which makes the 1280 bits of the init
  // below. The slot number may also be written in hex.
  EXPECT_EQ(dev.ctl("key-put " + s + " 1 0x0 " + std::string(320, 'a')), 0);
  EXPECT_EQ(send(hmac_init(3, in_slot(0, 1280))).status, 0);
}

}  // namespace
