// The simulator's block-cipher engine (feature 5: ECB, CFB, OFB, CBC, CTR,
// XTS, CCM, GCM) and stream-cipher engine (feature 8: ChaCha20 and
// ChaCha20-Poly1305) in raw frames through libhexra. Frames are built here
// from their layouts and fed as the client feeds them (one block per update,
// the tail in a shorter update before the final); every result is checked
// against OpenSSL's one-shot computation in the test, and the output must come
// back frame by frame rather than all at the final.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_raw_frames.h"
#include "hexra/link.h"
#include "sim_fixture.h"

namespace {

using namespace hexra::sim_test;

constexpr std::uint8_t kFeatureBlock = 5;
constexpr std::uint8_t kFeatureChacha = 8;

// Cipher ids as the init frames carry them. The refusal tests use 2 and 7 as ids the engine does
// not know.
constexpr std::uint8_t kAes = 0;
constexpr std::uint8_t kSm4 = 1;

// Type, slot, bits and key bytes at their offsets.
std::vector<Field> key_fields(const Key &key, std::size_t type_at, std::size_t bits_at,
                              std::size_t bytes_at) {
  // Type and slot are neighbours in the frames that use this helper, so one offset serves both.
  // The key area is larger than most keys: in mode_init the bytes start at 15 and the next field
  // is at 79, which leaves room for 64.
  return {{type_at, {key.type}},
          {type_at + 1, {key.slot}},
          {bits_at, u32(key.bits)},
          {bytes_at, key.bytes}};
}

// Keeps the order of both lists, with the fields of a first. The init builders use it to put the
// four key fields between their own fixed ones.
std::vector<Field> operator+(std::vector<Field> a, const std::vector<Field> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::uint8_t dir(bool encrypt) { return encrypt ? 1 : 0; }

// The frame with bytes at offset written over whatever it set there.
Frame with(Frame frame, std::size_t offset, const Bytes &bytes) {
  // The frame is a copy, so a shared frame such as cbc in the refusals table stays valid for the
  // cases after it. The new field goes last because it has to land on top of the one already
  // there.
  frame.fields.push_back({offset, bytes});
  return frame;
}

// Feature 5 modes.
constexpr std::uint8_t kEcb = 0, kCfb = 1, kOfb = 2, kCbc = 3, kCtr = 4;

Frame mode_init(std::uint8_t mode, bool encrypt, std::uint8_t cipher, const Key &key,
                const std::optional<Bytes> &iv, std::uint8_t param = 0) {
  // A missing IV is sent as flag 0 with no bytes, which is not the same frame as an IV of zeros.
  // The last field selects a variant of the mode: 1 turns on padding for CBC and the 32-bit
  // counter for CTR, and 0 is the plain form of both.
  return {kFeatureBlock, 0, 99,
          std::vector<Field>{{6, {mode}}, {7, {dir(encrypt)}}, {8, {cipher}}} +
              key_fields(key, 9, 11, 15) +
              std::vector<Field>{{79, {iv ? std::uint8_t{1} : std::uint8_t{0}}},
                                 {80, iv.value_or(Bytes{})},
                                 {96, {param}}}};
}

Frame xts_init(bool encrypt, std::uint8_t cipher, const Key &data_key, const Key &tweak_key,
               const std::optional<Bytes> &tweak, std::uint8_t param = 0) {
  // key_fields does not fit this layout, since a single bit count at 140 serves both keys. It is
  // taken from data_key, so the tweak key must have the same length; tweak_key.bits is not sent.
  return {kFeatureBlock, 3, 164,
          std::vector<Field>{{6, {dir(encrypt)}},
                             {7, {cipher}},
                             {8, {data_key.type}},
                             {9, {data_key.slot}},
                             {10, data_key.bytes},
                             {74, {tweak_key.type}},
                             {75, {tweak_key.slot}},
                             {76, tweak_key.bytes},
                             {140, u32(data_key.bits)},
                             {144, {tweak ? std::uint8_t{1} : std::uint8_t{0}}},
                             {145, tweak.value_or(Bytes{})},
                             {161, {param}}}};
}

Frame ccm_init(bool encrypt, std::uint8_t cipher, const Key &key, const Bytes &nonce,
               std::uint64_t aad_length, std::uint64_t payload_length, std::uint32_t tag_length) {
  // CCM authenticates the payload length in its very first block, so the lengths have to be known
  // at the init, and the updates must then add up to exactly these amounts. The tag length is
  // settled here too, which is why the final of kCcm carries none.
  return {kFeatureBlock, 6, 117,
          std::vector<Field>{{6, {dir(encrypt)}}, {7, {cipher}}} + key_fields(key, 8, 10, 14) +
              std::vector<Field>{{78, {static_cast<std::uint8_t>(nonce.size())}},
                                 {79, nonce},
                                 {95, u64(aad_length)},
                                 {103, u64(payload_length)},
                                 {111, u32(tag_length)}}};
}

Frame gcm_init(bool encrypt, std::uint8_t cipher, const Key &key, const Bytes &iv) {
  // The IV area runs from 79 to 206 and so takes 128 bytes at most. The length travels in one byte
  // before it; the test for 129 overwrites just that byte and leaves the IV as it is.
  return {kFeatureBlock, 9, 209,
          std::vector<Field>{{6, {dir(encrypt)}}, {7, {cipher}}} + key_fields(key, 8, 10, 14) +
              std::vector<Field>{{78, {static_cast<std::uint8_t>(iv.size())}}, {79, iv}}};
}

Frame chacha_init(bool encrypt, const Key &key, const Bytes &iv, const Bytes &ext = Bytes(8, 0)) {
  // ext matters for a 12-byte IV, where its first word is the starting block counter, so the
  // default of zeros starts at block 0. A 16-byte IV already contains the counter.
  return {
      kFeatureChacha, 0, 104,
      std::vector<Field>{{6, {dir(encrypt)}}} + key_fields(key, 7, 9, 13) +
          std::vector<Field>{{77, {static_cast<std::uint8_t>(iv.size())}}, {78, iv}, {94, ext}}};
}

Frame aead_init(bool encrypt, const Key &key, const Bytes &iv) {
  // The same layout as chacha_init up to the IV, but without ext: ChaCha20-Poly1305 fixes the
  // block counter itself and leaves the caller no choice of it.
  return {kFeatureChacha, 3, 96,
          std::vector<Field>{{6, {dir(encrypt)}}} + key_fields(key, 7, 9, 13) +
              std::vector<Field>{{77, {static_cast<std::uint8_t>(iv.size())}}, {78, iv}}};
}

// The update and final frames of one kind of stream.
struct Driver {
  std::uint8_t feature;
  std::size_t block;  // what the client sends per update
  // The count is separate from the data so that a frame can claim a length its data does not have,
  // such as 17 with 16 bytes. The refusal tests call this directly for that.
  std::function<Frame(bool encrypt, bool associated, std::uint32_t count, const Bytes &data)>
      update_count;
  // On decryption the tag is the one to check against. Streams without a tag ignore the argument.
  std::function<Frame(bool encrypt, const Bytes &tag)> final;

  Frame update(bool encrypt, const Bytes &data, bool associated = false) const {
    // Empty data makes a frame with count 0, which run needs to open the payload after associated
    // data.
    return update_count(encrypt, associated, static_cast<std::uint32_t>(data.size()), data);
  }
};

Driver modes(std::uint8_t mode) {
  // Each frame of this family repeats the mode, so the lambdas capture it, by value because the
  // Driver outlives this call. It also lets a test aim a CTR update at a running CBC stream, which
  // the engine answers with kNoStream.
  return {kFeatureBlock, 16,
          [mode](bool e, bool, std::uint32_t count, const Bytes &data) {
            return Frame{kFeatureBlock,
                         1,
                         30,
                         {{6, {mode}}, {7, {dir(e)}}, {8, u32(count)}, {12, data}},
                         41,
                         32};
          },
          [mode](bool e, const Bytes &) {
            return Frame{kFeatureBlock, 2, 10, {{6, {mode}}, {7, {dir(e)}}}, 41, 32};
          }};
}

const Driver kXts{
    kFeatureBlock, 16,
    [](bool e, bool, std::uint32_t count, const Bytes &data) {
      // XTS frames have no mode byte, so the count and data sit one byte lower than in the frames
      // of modes: at 7 and 11 rather than 8 and 12.
      return Frame{kFeatureBlock, 4, 29, {{6, {dir(e)}}, {7, u32(count)}, {11, data}}, 41, 32};
    },
    [](bool e, const Bytes &) {
      return Frame{kFeatureBlock, 5, 9, {{6, {dir(e)}}}, 41, 32};
    }};

// CCM and GCM updates: [6] direction, [7] flag, [8..11] count, [12..27] data.
Frame aes_aead_update(std::uint8_t sub, bool e, bool associated, std::uint32_t count,
                      const Bytes &data) {
  // CCM and GCM differ here in the sub-command alone, 7 for the one and 10 for the other, so both
  // drivers share this layout.
  return {kFeatureBlock,
          sub,
          30,
          {{6, {dir(e)}},
           {7, {associated ? std::uint8_t{1} : std::uint8_t{0}}},
           {8, u32(count)},
           {12, data}},
          25,
          16};
}

const Driver kCcm{kFeatureBlock, 16,
                  [](bool e, bool a, std::uint32_t count, const Bytes &data) {
                    return aes_aead_update(7, e, a, count, data);
                  },
                  [](bool e, const Bytes &tag) {
                    // The tag follows the direction with no length before it, since ccm_init has
                    // announced the length. On encryption the tag is empty and the field adds
                    // nothing.
                    return Frame{kFeatureBlock, 8, 25, {{6, {dir(e)}}, {7, tag}}, 41, 16, 23};
                  }};

// GCM's final names the tag length: the tag's own on decryption.
Driver gcm(std::uint32_t encrypt_tag_length = 16) {
  return {kFeatureBlock, 16,
          [](bool e, bool a, std::uint32_t count, const Bytes &data) {
            return aes_aead_update(10, e, a, count, data);
          },
          [encrypt_tag_length](bool e, const Bytes &tag) {
            // An encryption asks for a length, while a decryption derives it from the tag passed
            // in: a 4-byte tag sends 4. An empty tag sends 0, which the device refuses with
            // kBadLength.
            std::uint32_t length = e ? encrypt_tag_length : static_cast<std::uint32_t>(tag.size());
            return Frame{
                kFeatureBlock, 11, 29, {{6, {dir(e)}}, {7, u32(length)}, {11, tag}}, 41, 16, 23};
          }};
}

const Driver kChacha{
    kFeatureChacha, 64,
    [](bool e, bool, std::uint32_t count, const Bytes &data) {
      // The direction is at 7 in this frame, although it is at 6 in the final below and in both
      // frames of kAead, where 7 holds the associated-data flag. The layouts cannot be merged into
      // one helper without keeping that difference.
      return Frame{kFeatureChacha, 1, 78, {{7, {dir(e)}}, {8, u32(count)}, {12, data}}, 73, 64};
    },
    [](bool e, const Bytes &) {
      return Frame{kFeatureChacha, 2, 9, {{6, {dir(e)}}}, 73, 64};
    }};

const Driver kAead{kFeatureChacha, 64,
                   [](bool e, bool a, std::uint32_t count, const Bytes &data) {
                     // Associated data goes out in blocks of 64 bytes just as the payload does: 70
                     // bytes travel as 64 and 6.
                     return Frame{kFeatureChacha,
                                  4,
                                  78,
                                  {{6, {dir(e)}},
                                   {7, {a ? std::uint8_t{1} : std::uint8_t{0}}},
                                   {8, u32(count)},
                                   {12, data}},
                                  73,
                                  64};
                   },
                   [](bool e, const Bytes &tag) {
                     return Frame{kFeatureChacha, 5, 25, {{6, {dir(e)}}, {7, tag}}, 89, 64, 71};
                   }};

// What a stream gave: its output, how much of it came with the final, the tag.
struct Outcome {
  // Stays at -1 only until the init is answered. When it ends up nonzero, output holds what came
  // before the refusal, so tests check the status first.
  int status = -1;
  Bytes output;
  // Tells output that came frame by frame from output held back to the end: 47 bytes of XTS give
  // 16 from the updates and 31 here.
  std::size_t at_final = 0;
  Bytes tag;
};

// Runs init, then associated data and payload as the client sends them (full
// blocks, the tail in a shorter frame; after associated data an empty payload
// frame opens the payload), then the final with `tag`.
Outcome run(const Frame &init, const Driver &driver, bool encrypt, const Bytes &msg,
            const Bytes &aad = {}, const Bytes &tag = {}) {
  Outcome r;
  r.status = send(init).status;
  // Nothing more is sent after a refused init, so the status a test sees is the init's own and not
  // a later kNoStream.
  if (r.status != 0) return r;
  auto feed = [&](const Bytes &data, bool associated) {
    // With blocks of 16, 70 bytes go out as 16, 16, 16, 16 and 6. Empty data sends no frame at
    // all, so a run with neither associated data nor payload is just the init and the final.
    for (std::size_t at = 0; at < data.size(); at += driver.block) {
      std::size_t n = std::min(driver.block, data.size() - at);
      Answer a = send(driver.update(encrypt, slice(data, at, n), associated));
      if (a.status != 0) {
        // The first refusal ends the run and its status is the one reported. No final follows; the
        // next init of the same engine replaces whatever stream is left.
        r.status = a.status;
        return false;
      }
      // Associated data is authenticated but not encrypted, so any output here would mean the
      // engine took it for payload.
      EXPECT_TRUE(!associated || a.output.empty());
      r.output = concat(r.output, a.output);
    }
    return true;
  };
  if (!feed(aad, true)) return r;
  // The empty frame is sent even when the payload is empty too. Without associated data it is left
  // out, and the first payload update opens the payload by itself.
  if (!aad.empty()) {
    Answer a = send(driver.update(encrypt, {}));
    EXPECT_TRUE(a.output.empty());
    if ((r.status = a.status) != 0) return r;
  }
  if (!feed(msg, false)) return r;
  Answer a = send(driver.final(encrypt, tag));
  r.status = a.status;
  // A final can still add output, such as the padding block of CBC or the blocks XTS held back, so
  // it is appended before anything is compared.
  r.output = concat(r.output, a.output);
  r.at_final = a.output.size();
  r.tag = a.tag;
  return r;
}

// ---- OpenSSL in the test -------------------------------------------------------

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Sets the cipher without key or IV, because the AEAD helpers must set the IV length between this
// step and the init that takes the key. The context holds its own reference to the fetched cipher,
// so releasing the local one on return does not affect it.
CipherCtx start(const std::string &name, bool encrypt) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr), EVP_CIPHER_free);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!cipher || !ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, nullptr, nullptr, encrypt) != 1) {
    throw std::runtime_error("no cipher " + name);
  }
  return ctx;
}

// Throws because the ASSERT macros work only in functions returning void, and the helpers below
// return values. An exception from here means that the expected result could not be computed, not
// that the device answered wrongly.
void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

// One call over the whole input.
Bytes evp(const std::string &name, const Bytes &key, const Bytes &iv, bool encrypt, const Bytes &in,
          bool padding = false) {
  // For XTS the key is both keys joined, and the input must be the complete data unit, since
  // OpenSSL treats every update as a unit of its own.
  CipherCtx ctx = start(name, encrypt);
  check(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          encrypt) == 1,
        "init");
  // OpenSSL pads by default, which would add a 16-byte block to whole-block ECB and CBC input.
  // With padding off, 17 bytes in those modes would make the final fail and check throw, so
  // callers pass whole blocks there.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  // Padding adds at most 16 bytes, so the spare 32 are enough. The buffer is cut to the n + m
  // bytes really written at the end.
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  check(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1,
        "update");
  check(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) == 1, "final");
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// The ciphertext stays apart from the tag because the device also returns and takes them
// separately. The tag has 16 bytes from seal and the requested length from seal_ccm.
struct Sealed {
  Bytes data;
  Bytes tag;
};

// GCM or ChaCha20-Poly1305 encryption in one call; a 16-byte tag.
Sealed seal(const std::string &name, const Bytes &key, const Bytes &iv, const Bytes &aad,
            const Bytes &msg) {
  CipherCtx ctx = start(name, true);
  // The IV length must be set before the IV is given, since the init reads that many bytes. The
  // default of 12 would not fit the GCM cases with IVs of 1 or 128 bytes.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()),
                            nullptr) == 1,
        "iv length");
  check(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data(), 1) == 1, "init");
  int n = 0;
  // A null output tells OpenSSL that the input is associated data. It has to come before the first
  // payload byte.
  check(aad.empty() ||
            EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1,
        "aad");
  Sealed s{Bytes(msg.size() + 16), Bytes(16)};
  check(
      EVP_CipherUpdate(ctx.get(), s.data.data(), &n, msg.data(), static_cast<int>(msg.size())) == 1,
      "update");
  int m = 0;
  check(EVP_CipherFinal_ex(ctx.get(), s.data.data() + n, &m) == 1, "final");
  s.data.resize(static_cast<std::size_t>(n + m));
  // The tag exists only once the final has run, so this cannot move up.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, s.tag.data()) == 1, "tag");
  return s;
}

Sealed seal_ccm(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &aad,
                const Bytes &msg, std::size_t tag_length) {
  CipherCtx ctx = start(name, true);
  int n = 0;
  // CCM depends on this order: nonce and tag lengths first, then key and nonce, then the total
  // payload length through an update with neither input nor output. The associated data may follow
  // only after that, because the length is part of the first authenticated block.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_length),
                                nullptr) == 1 &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), 1) == 1 &&
            EVP_CipherUpdate(ctx.get(), nullptr, &n, nullptr, static_cast<int>(msg.size())) == 1,
        "ccm init");
  check(aad.empty() ||
            EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1,
        "aad");
  Sealed s{Bytes(msg.size() + 16), Bytes(tag_length)};
  // The data pointer of an empty vector may be null, and a null input is how the length was
  // announced above. The address of a real byte with length 0 keeps the next call a payload
  // update.
  static const std::uint8_t kNothing = 0;
  // OpenSSL's CCM takes the payload in a single update, which must match the announced length.
  check(EVP_CipherUpdate(ctx.get(), s.data.data(), &n, msg.empty() ? &kNothing : msg.data(),
                         static_cast<int>(msg.size())) == 1,
        "update");
  s.data.resize(static_cast<std::size_t>(n));
  int m = 0;
  check(EVP_CipherFinal_ex(ctx.get(), s.data.data() + n, &m) == 1, "final");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_length),
                            s.tag.data()) == 1,
        "tag");
  return s;
}

std::string aes(std::size_t key_bytes, const char *mode) {
  // key_bytes is the length of one key, for XTS too: 16 gives "AES-128-XTS", although evp is then
  // handed 32 bytes of key.
  return "AES-" + std::to_string(key_bytes * 8) + "-" + mode;
}

// ---- the device ------------------------------------------------------------------

// A simulator with one device and libhexra's command interface open on it.
class Device {
 public:
  // sim_ is started with serial_, so serial_ must stay declared before it. If the interface cannot
  // be opened, the throw still destroys sim_, but the body of the destructor does not run, so
  // there is no deinit without a successful init.
  Device() : serial_(hexra::test::unique_serial("CI")), sim_({"--serial", serial_}) {
    std::wstring w(serial_.begin(), serial_.end());
    if (vorn_cmd_iface_init(w.c_str()) != 0) {
      throw std::runtime_error("cannot open the simulated device");
    }
  }
  // The body runs before the members are destroyed, so the interface is closed while the simulator
  // is still there.
  ~Device() { vorn_cmd_iface_deinit(); }
  void put_key(std::uint8_t slot, const Bytes &key) {
    // A failed ASSERT leaves this method alone. The calling test goes on, and its cases using the
    // slot show the consequences.
    ASSERT_EQ(
        sim_.ctl("key-put " + serial_ + " 1 " + std::to_string(slot) + " " + hex(key)).exit_code,
        0);
  }

 private:
  std::string serial_;
  hexra::test::Simulator sim_;
};

// ---- ECB, CFB, OFB, CBC, CTR -------------------------------------------------------

struct Cipher {
  std::uint8_t id;
  std::size_t key_bytes;
  const char *prefix;  // OpenSSL's name up to the mode
};

// SM4 has one entry because its keys are always 128 bits, while AES comes in three sizes.
constexpr Cipher kCiphers[] = {
    {kAes, 16, "AES-128-"}, {kAes, 24, "AES-192-"}, {kAes, 32, "AES-256-"}, {kSm4, 16, "SM4-"}};

TEST(EngineModes, BothDirectionsMatchOpenSSLWithOutputFrameByFrame) {
  struct Case {
    std::uint8_t mode;
    std::uint8_t param;
    const char *name;
    bool padding;
    std::vector<std::size_t> lengths;
    std::size_t final_max;  // output the final may carry; the rest comes with the updates
  };
  // Lengths below, at and above a 16-byte block: 1 and 15 are a tail alone, 16 is a full block
  // without a tail, and 70 is four blocks and 6 bytes.
  const std::vector<std::size_t> any_length = {1, 15, 16, 33, 70};
  // Without padding, ECB and CBC can take whole blocks only. Padded CBC always adds bytes, so 0
  // bytes seal to 16 and 16 bytes to 32; that last block cannot be made before the final, hence
  // the 16 allowed there.
  const Case cases[] = {
      {kEcb, 0, "ECB", false, {16, 48}, 0},
      {kCbc, 0, "CBC", false, {16, 64}, 0},
      {kCbc, 1, "CBC", true, {0, 1, 15, 16, 17, 40}, 16},
      {kCfb, 0, "CFB", false, any_length, 0},
      {kOfb, 0, "OFB", false, any_length, 0},
      {kCtr, 0, "CTR", false, any_length, 0},
  };
  Device dev;
  for (const Cipher &cipher : kCiphers) {
    Bytes key = random_bytes(cipher.key_bytes);
    for (const Case &c : cases) {
      Bytes iv = random_bytes(16);
      bool ecb = c.mode == kEcb;
      std::string name = cipher.prefix + std::string(c.name);
      for (std::size_t length : c.lengths) {
        SCOPED_TRACE(name + " mode parameter " + std::to_string(c.param) + " over " +
                     std::to_string(length) + " bytes");
        Bytes plain = random_bytes(length);
        Bytes sealed = evp(name, key, ecb ? Bytes{} : iv, true, plain, c.padding);
        std::optional<Bytes> given_iv = ecb ? std::nullopt : std::optional<Bytes>(iv);

        Outcome enc = run(mode_init(c.mode, true, cipher.id, in_frame(key), given_iv, c.param),
                          modes(c.mode), true, plain);
        ASSERT_EQ(enc.status, 0);
        EXPECT_EQ(hex(enc.output), hex(sealed));
        // A limit of 0 requires the updates to deliver every byte, the tail of a stream mode
        // included: 33 bytes come back as 16, 16 and 1.
        EXPECT_LE(enc.at_final, c.final_max);

        // Decrypts OpenSSL's ciphertext and not the device's own, so a mistake that cancels out
        // between the two directions is still found.
        Outcome dec = run(mode_init(c.mode, false, cipher.id, in_frame(key), given_iv, c.param),
                          modes(c.mode), false, sealed);
        ASSERT_EQ(dec.status, 0);
        EXPECT_EQ(hex(dec.output), hex(plain));
        // In padded CBC decryption the engine cannot know which block is the last, and so contains
        // the padding, until the final arrives. Up to one block may therefore come with it.
        EXPECT_LE(dec.at_final, c.final_max);
      }
    }
  }
}

TEST(EngineModes, MissingIvIsAllZero) {
  Device dev;
  Bytes key = random_bytes(16), plain = random_bytes(40);
  for (std::uint8_t mode : {kCfb, kOfb, kCbc, kCtr}) {
    // Indexed by the mode's value, so the order must follow the ids 0 to 4. ECB is listed to keep
    // the positions right, though the loop does not run it.
    const char *names[] = {"ECB", "CFB", "OFB", "CBC", "CTR"};
    SCOPED_TRACE(names[mode]);
    // 40 bytes are not whole blocks, so CBC needs padding on both sides: parameter 1 for the
    // device and the last argument of evp for OpenSSL.
    std::uint8_t param = mode == kCbc ? 1 : 0;
    Outcome r = run(mode_init(mode, true, kAes, in_frame(key), std::nullopt, param), modes(mode),
                    true, plain);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(hex(r.output),
              hex(evp(aes(16, names[mode]), key, Bytes(16, 0), true, plain, mode == kCbc)));
  }
}

// Keystream of the 32-bit counter: block i is E(iv with its low word + i).
Bytes ctr32_oracle(const Bytes &key, Bytes counter, const Bytes &in) {
  // OpenSSL's own CTR carries through all 16 bytes and cannot produce this variant. The counter
  // blocks are therefore laid out here and encrypted with ECB in one go to get the keystream.
  Bytes blocks;
  for (std::size_t at = 0; at < in.size(); at += 16) {
    blocks = concat(blocks, counter);
    // The index runs from 15 down to 12 and stops at the first byte that does not wrap to zero.
    // FFFFFFFF thus becomes 00000000 with byte 11 untouched, where a 128-bit counter would carry
    // into it.
    for (std::size_t i = 16; i-- > 12;) {
      if (++counter[i] != 0) break;
    }
  }
  Bytes stream = evp(aes(key.size(), "ECB"), key, {}, true, blocks);
  Bytes out(in.size());
  // The keystream is rounded up to whole blocks: 70 bytes of input need five counter blocks, and
  // the last 10 of their 80 bytes stay unused.
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ stream[i];
  return out;
}

TEST(EngineModes, CtrCounterWidthDecidesTheCarryPastTheLowWord) {
  Device dev;
  Bytes key = random_bytes(16), plain = random_bytes(70);
  // The first two blocks use low words FFFFFFFE and FFFFFFFF, and the third, from byte 32 on, is
  // past the wrap. Random leading bytes alone would practically never get there within 70 bytes.
  Bytes iv = concat(random_bytes(12), {0xFF, 0xFF, 0xFF, 0xFE});
  Bytes full = evp(aes(16, "CTR"), key, iv, true, plain);
  Bytes low32 = ctr32_oracle(key, iv, plain);
  ASSERT_NE(hex(full), hex(low32));  // the third block differs: carry or wrap

  for (bool encrypt : {true, false}) {
    Outcome r = run(mode_init(kCtr, encrypt, kAes, in_frame(key), iv, 1), modes(kCtr), encrypt,
                    encrypt ? plain : low32);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(hex(r.output), hex(encrypt ? low32 : plain));
    EXPECT_EQ(r.at_final, 0u);
  }
  // The same IV with parameter 0 has to carry out of the low word, as OpenSSL does. This shows
  // that the parameter makes the difference and not the IV.
  Outcome r = run(mode_init(kCtr, true, kAes, in_frame(key), iv, 0), modes(kCtr), true, plain);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(hex(r.output), hex(full));
}

TEST(EngineModes, CbcPaddingAndWholeBlockChecksAtTheFinal) {
  Device dev;
  Bytes key = random_bytes(16), iv = random_bytes(16);
  // Ciphertexts whose last plaintext block ends in ...00, ...11 and 02 03.
  Bytes zero_pad = concat(random_bytes(31), {0x00});
  // 0x11 claims 17 bytes of padding, one more than a block holds. The 0x00 above claims none,
  // which valid padding never does, as it is at least one byte long.
  Bytes big_pad = concat(random_bytes(31), {0x11});
  // The last byte asks for two bytes of 02, but the one before it is 03. A check that looks at the
  // last byte alone would accept this.
  Bytes mixed_pad = concat(random_bytes(30), {0x03, 0x02});
  for (const Bytes &plain : {zero_pad, big_pad, mixed_pad}) {
    // Sealed without padding, so that the crafted endings remain the last plaintext bytes.
    // Otherwise OpenSSL would append a valid padding block and the decryption would succeed.
    Bytes sealed = evp(aes(16, "CBC"), key, iv, true, plain);
    Outcome r = run(mode_init(kCbc, false, kAes, in_frame(key), iv, 1), modes(kCbc), false, sealed);
    EXPECT_EQ(r.status, kBadPadding) << hex(plain);
    // The updates before the final answered; the final ended the stream.
    EXPECT_EQ(send(modes(kCbc).final(false, {})).status, kNoStream);
  }
  struct Case {
    const char *what;
    std::uint8_t mode;
    std::uint8_t param;
    bool encrypt;
    std::size_t length;
  };
  const Case cases[] = {
      {"ECB encryption of 17 bytes", kEcb, 0, true, 17},
      {"ECB decryption of 15 bytes", kEcb, 0, false, 15},
      {"CBC without padding, 20 bytes", kCbc, 0, true, 20},
      {"padded CBC decryption of 17 bytes", kCbc, 1, false, 17},
      {"padded CBC decryption of nothing", kCbc, 1, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Random content will do even for the decryptions, because the expected status depends on the
    // length alone. 17 bytes go out as an accepted size of 16 and a tail of 1, so the total is
    // what is wrong.
    Outcome r = run(mode_init(c.mode, c.encrypt, kAes, in_frame(key), iv, c.param), modes(c.mode),
                    c.encrypt, random_bytes(c.length));
    EXPECT_EQ(r.status, kBadLength);
  }
}

// ---- XTS ---------------------------------------------------------------------------

TEST(EngineXts, MatchesOpenSSLWithCiphertextStealingAndAMissingTweak) {
  Device dev;
  for (std::size_t key_bytes : {16u, 32u}) {
    // The frame carries the two keys apart, while OpenSSL wants them joined with the data key
    // first. They are drawn separately because OpenSSL can refuse two equal halves.
    Bytes k1 = random_bytes(key_bytes), k2 = random_bytes(key_bytes);
    std::string name = aes(key_bytes, "XTS");
    for (bool with_tweak : {true, false}) {
      // Without a tweak the device must behave as if it had been sent 16 zero bytes, so OpenSSL
      // gets those while the frame gets none.
      Bytes tweak = with_tweak ? random_bytes(16) : Bytes(16, 0);
      std::optional<Bytes> sent = with_tweak ? std::optional<Bytes>(tweak) : std::nullopt;
      // XTS needs at least one full block, so the lengths start at 16. The ones that are not
      // multiples of 16 go through ciphertext stealing.
      for (std::size_t length : {16u, 17u, 31u, 32u, 47u, 64u, 100u}) {
        SCOPED_TRACE(name + (with_tweak ? " with" : " without") + " a tweak over " +
                     std::to_string(length) + " bytes");
        Bytes plain = random_bytes(length);
        Bytes sealed = evp(name, concat(k1, k2), tweak, true, plain);
        Outcome enc =
            run(xts_init(true, kAes, in_frame(k1), in_frame(k2), sent), kXts, true, plain);
        ASSERT_EQ(enc.status, 0);
        EXPECT_EQ(hex(enc.output), hex(sealed));
        // The last full block waits for the final, with the partial block after it.
        std::size_t held = length % 16 == 0 ? 16 : 16 + length % 16;
        // Stealing changes the last full block, so the engine cannot release it until it knows
        // what follows. 47 bytes give 16 early and 31 at the final; 64 give 48 early and 16; 16
        // bytes all come at the final.
        EXPECT_EQ(enc.at_final, held);
        Outcome dec =
            run(xts_init(false, kAes, in_frame(k1), in_frame(k2), sent), kXts, false, sealed);
        ASSERT_EQ(dec.status, 0);
        EXPECT_EQ(hex(dec.output), hex(plain));
        EXPECT_EQ(dec.at_final, held);
      }
    }
  }
}

// ---- CCM and GCM -------------------------------------------------------------------

struct AeadCase {
  std::size_t iv_length;  // nonce or IV
  // CCM announces this length at the init. In the GCM test it applies to the decryption only,
  // since the encryption there asks for the full 16 bytes.
  std::size_t tag_length;
  std::size_t aad_length;
  std::size_t length;
};

TEST(EngineCcm, BothDirectionsMatchOpenSSLAndABadTagIsRefused) {
  // The associated data of 0xFF00 bytes is the shortest for which CCM switches from a 2-byte
  // length prefix to the 6-byte form. The other cases vary the nonce from 7 to 13 bytes and mix
  // empty, partial and multi-block parts.
  const AeadCase cases[] = {
      {7, 4, 0, 16}, {13, 16, 20, 8}, {12, 8, 0, 0},   {11, 10, 32, 33},
      {8, 6, 5, 0},  {13, 16, 0, 40}, {10, 14, 17, 1}, {12, 12, 0xFF00, 3},
  };
  Device dev;
  for (std::size_t key_bytes : {16u, 32u}) {
    Bytes key = random_bytes(key_bytes);
    for (const AeadCase &c : cases) {
      SCOPED_TRACE("CCM key " + std::to_string(key_bytes) + " nonce " +
                   std::to_string(c.iv_length) + " tag " + std::to_string(c.tag_length) + " aad " +
                   std::to_string(c.aad_length) + " payload " + std::to_string(c.length));
      Bytes nonce = random_bytes(c.iv_length), aad = random_bytes(c.aad_length);
      Bytes plain = random_bytes(c.length);
      Sealed sealed = seal_ccm(aes(key_bytes, "CCM"), key, nonce, aad, plain, c.tag_length);
      // The payload length is the same for both directions, because the ciphertext is as long as
      // the plaintext and the tag is not counted in it.
      auto init = [&](bool encrypt) {
        return ccm_init(encrypt, kAes, in_frame(key), nonce, c.aad_length, c.length,
                        static_cast<std::uint32_t>(c.tag_length));
      };
      Outcome enc = run(init(true), kCcm, true, plain, aad);
      ASSERT_EQ(enc.status, 0);
      EXPECT_EQ(hex(enc.output), hex(sealed.data));
      EXPECT_EQ(enc.at_final, 0u);
      // Only the leading bytes of the answer's tag are compared, as many as the init asked for.
      EXPECT_EQ(hex(slice(enc.tag, 0, c.tag_length)), hex(sealed.tag));

      Outcome dec = run(init(false), kCcm, false, sealed.data, aad, sealed.tag);
      ASSERT_EQ(dec.status, 0);
      EXPECT_EQ(hex(dec.output), hex(plain));

      Bytes bad = sealed.tag;
      // Changing the last byte shows that the tag is compared over its whole announced length and
      // not just over a prefix.
      bad.back() ^= 1;
      EXPECT_EQ(run(init(false), kCcm, false, sealed.data, aad, bad).status, kBadTag);
    }
  }
}

TEST(EngineCcm, LengthsAnnouncedAtTheInitAreHeldTo) {
  Device dev;
  Bytes key = random_bytes(16), nonce = random_bytes(12);
  auto init = [&](std::uint64_t aad, std::uint64_t payload) {
    return ccm_init(true, kAes, in_frame(key), nonce, aad, payload, 16);
  };
  // With blocks of 16 and 20 bytes announced, one update falls 4 short and a second makes 32,
  // which is too much. The table below uses both to break the announced lengths from either side.
  Bytes block = random_bytes(16);
  struct Case {
    const char *what;
    Frame init;
    std::vector<Frame> steps;  // all but the last succeed
    int status;                // of the last
  };
  const Case cases[] = {
      {"more associated data than announced",
       init(20, 0),
       {kCcm.update(true, block, true), kCcm.update(true, block, true)},
       kOutOfOrder},
      {"payload before the associated data is complete",
       init(20, 16),
       {kCcm.update(true, block, true), kCcm.update(true, block)},
       kOutOfOrder},
      {"an empty payload frame before the associated data is complete",
       init(20, 16),
       {kCcm.update(true, {}, true), kCcm.update(true, {})},
       kOutOfOrder},
      {"associated data after the payload",
       init(0, 32),
       {kCcm.update(true, block), kCcm.update(true, {}, true)},
       kOutOfOrder},
      {"more payload than announced",
       init(0, 20),
       {kCcm.update(true, block), kCcm.update(true, block)},
       kOutOfOrder},
      {"final short of the payload",
       init(0, 20),
       {kCcm.update(true, block), kCcm.final(true, {})},
       kOutOfOrder},
      {"final short of the associated data",
       init(20, 0),
       {kCcm.update(true, block, true), kCcm.final(true, {})},
       kOutOfOrder},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A failed step may leave the previous case's stream open; this init replaces it, so the cases
    // do not depend on each other.
    ASSERT_EQ(send(c.init).status, 0);
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
      ASSERT_EQ(send(c.steps[i]).status, 0) << "step " << i;
    }
    EXPECT_EQ(send(c.steps.back()).status, c.status);
  }
}

TEST(EngineGcm, BothDirectionsMatchOpenSSLForEveryTagLengthAndABadTagIsRefused) {
  // A 12-byte IV is used as it is, while any other length goes through GHASH first, so 1, 16, 60
  // and 128 bytes exercise that second path. The tag lengths reach from 1 to 16.
  const AeadCase cases[] = {
      {12, 16, 0, 0},  {12, 16, 20, 8}, {1, 12, 0, 45},   {16, 4, 33, 32},
      {128, 1, 16, 0}, {60, 15, 0, 16}, {12, 8, 70, 130},
  };
  Device dev;
  for (std::size_t key_bytes : {16u, 24u, 32u}) {
    Bytes key = random_bytes(key_bytes);
    for (const AeadCase &c : cases) {
      SCOPED_TRACE("GCM key " + std::to_string(key_bytes) + " IV " + std::to_string(c.iv_length) +
                   " tag " + std::to_string(c.tag_length) + " aad " + std::to_string(c.aad_length) +
                   " payload " + std::to_string(c.length));
      Bytes iv = random_bytes(c.iv_length), aad = random_bytes(c.aad_length);
      Bytes plain = random_bytes(c.length);
      Sealed sealed = seal(aes(key_bytes, "GCM"), key, iv, aad, plain);
      Outcome enc = run(gcm_init(true, kAes, in_frame(key), iv), gcm(), true, plain, aad);
      ASSERT_EQ(enc.status, 0);
      EXPECT_EQ(hex(enc.output), hex(sealed.data));
      EXPECT_EQ(enc.at_final, 0u);
      EXPECT_EQ(hex(enc.tag), hex(sealed.tag));

      // GCM's shorter tags are the leading bytes of the full one, so a 4-byte tag needs no second
      // computation. The length sent in the final follows from this slice.
      Bytes tag = slice(sealed.tag, 0, c.tag_length);
      Outcome dec =
          run(gcm_init(false, kAes, in_frame(key), iv), gcm(), false, sealed.data, aad, tag);
      ASSERT_EQ(dec.status, 0);
      EXPECT_EQ(hex(dec.output), hex(plain));

      // The first byte is the one changed because a tag in the table can be a single byte long.
      tag.front() ^= 0x80;
      EXPECT_EQ(
          run(gcm_init(false, kAes, in_frame(key), iv), gcm(), false, sealed.data, aad, tag).status,
          kBadTag);
    }
  }
}

// ---- ChaCha20 and ChaCha20-Poly1305 ------------------------------------------------

TEST(EngineChacha, TwelveByteNonceTakesItsCounterFromExtSixteenBytesAreOpenSSLsIv) {
  Device dev;
  Bytes key = random_bytes(32), nonce = random_bytes(12);
  // Starting at 0xFFFFFFFF, the counter runs over after the first 64-byte block. The lengths 100
  // and 200 therefore check that the device continues as OpenSSL does.
  for (std::uint32_t counter : {0u, 1u, 7u, 0xFFFFFFFFu}) {
    for (std::size_t length : {1u, 63u, 64u, 100u, 200u}) {
      SCOPED_TRACE("counter " + std::to_string(counter) + " over " + std::to_string(length));
      Bytes plain = random_bytes(length);
      // OpenSSL has no separate counter argument: its 16-byte IV is the counter word followed by
      // the 12-byte nonce, so the two are joined here and sent apart to the device.
      Bytes sealed = evp("ChaCha20", key, concat(u32(counter), nonce), true, plain);
      // ext's second word means nothing to ChaCha20.
      Bytes ext = concat(u32(counter), random_bytes(4));
      Outcome enc = run(chacha_init(true, in_frame(key), nonce, ext), kChacha, true, plain);
      ASSERT_EQ(enc.status, 0);
      EXPECT_EQ(hex(enc.output), hex(sealed));
      EXPECT_EQ(enc.at_final, 0u);
      Outcome dec = run(chacha_init(false, in_frame(key), nonce, ext), kChacha, false, sealed);
      ASSERT_EQ(dec.status, 0);
      EXPECT_EQ(hex(dec.output), hex(plain));
    }
  }
  // 16 bytes: counter and nonce as they are; ext is not looked at.
  Bytes iv = random_bytes(16), plain = random_bytes(150);
  // The random ext would shift the keystream if the device took its counter from there, and the
  // comparison below would fail.
  Outcome r = run(chacha_init(true, in_frame(key), iv, random_bytes(8)), kChacha, true, plain);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(hex(r.output), hex(evp("ChaCha20", key, iv, true, plain)));
}

TEST(EngineChacha, Poly1305BothDirectionsMatchOpenSSLAndABadTagIsRefused) {
  // IV and tag lengths are fixed for this cipher, so the cases vary the other two around the
  // 64-byte block: 70 is a block and a tail, 130 two blocks and a tail.
  const AeadCase cases[] = {
      {12, 16, 0, 0}, {12, 16, 70, 10}, {12, 16, 0, 64}, {12, 16, 64, 130}, {12, 16, 5, 0},
  };
  Device dev;
  Bytes key = random_bytes(32);
  for (const AeadCase &c : cases) {
    SCOPED_TRACE("aad " + std::to_string(c.aad_length) + " payload " + std::to_string(c.length));
    Bytes iv = random_bytes(12), aad = random_bytes(c.aad_length), plain = random_bytes(c.length);
    Sealed sealed = seal("ChaCha20-Poly1305", key, iv, aad, plain);
    Outcome enc = run(aead_init(true, in_frame(key), iv), kAead, true, plain, aad);
    ASSERT_EQ(enc.status, 0);
    EXPECT_EQ(hex(enc.output), hex(sealed.data));
    EXPECT_EQ(enc.at_final, 0u);
    EXPECT_EQ(hex(enc.tag), hex(sealed.tag));

    Outcome dec =
        run(aead_init(false, in_frame(key), iv), kAead, false, sealed.data, aad, sealed.tag);
    ASSERT_EQ(dec.status, 0);
    EXPECT_EQ(hex(dec.output), hex(plain));

    Bytes bad = sealed.tag;
    // Flips one bit in the middle of the tag, where a comparison of only its ends would miss it.
    bad[7] ^= 4;
    EXPECT_EQ(run(aead_init(false, in_frame(key), iv), kAead, false, sealed.data, aad, bad).status,
              kBadTag);
  }
}

// ---- keys in slots -----------------------------------------------------------------

TEST(EngineCipherKeys, KeyInASlotGivesTheResultOfTheSameKeyInTheFrame) {
  Device dev;
  Bytes k16 = random_bytes(16), k32 = random_bytes(32), other = random_bytes(32);
  // Slots 1 to 3 hold the same bytes that the framed variants send. The bit counts given with
  // in_slot below must match these keys, or the init is refused with kBadLength.
  dev.put_key(1, k16);
  dev.put_key(2, k32);
  dev.put_key(3, other);
  Bytes iv = random_bytes(16), nonce = random_bytes(12), plain = random_bytes(50);
  struct Case {
    const char *what;
    Frame framed;
    Frame slotted;
    Driver driver;
  };
  // Each pair differs only in where the key comes from; IV, parameters and payload are equal. The
  // CCM inits announce 50 bytes because that is the size of plain, and any other number would be
  // refused.
  const Case cases[] = {
      {"SM4-CBC", mode_init(kCbc, true, kSm4, in_frame(k16), iv, 1),
       mode_init(kCbc, true, kSm4, in_slot(1, 128), iv, 1), modes(kCbc)},
      {"AES-256-CTR", mode_init(kCtr, true, kAes, in_frame(k32), iv),
       mode_init(kCtr, true, kAes, in_slot(2, 256), iv), modes(kCtr)},
      {"XTS, both keys in slots", xts_init(true, kAes, in_frame(k32), in_frame(other), iv),
       xts_init(true, kAes, in_slot(2, 256), in_slot(3, 256), iv), kXts},
      {"XTS, the tweak key in a slot", xts_init(true, kAes, in_frame(other), in_frame(k32), iv),
       xts_init(true, kAes, in_frame(other), in_slot(2, 256), iv), kXts},
      {"CCM", ccm_init(true, kAes, in_frame(k16), nonce, 0, 50, 8),
       ccm_init(true, kAes, in_slot(1, 128), nonce, 0, 50, 8), kCcm},
      {"GCM", gcm_init(true, kAes, in_frame(k32), nonce),
       gcm_init(true, kAes, in_slot(2, 256), nonce), gcm()},
      {"ChaCha20", chacha_init(true, in_frame(k32), iv), chacha_init(true, in_slot(2, 256), iv),
       kChacha},
      {"ChaCha20-Poly1305", aead_init(true, in_frame(k32), nonce),
       aead_init(true, in_slot(2, 256), nonce), kAead},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome framed = run(c.framed, c.driver, true, plain);
    Outcome slotted = run(c.slotted, c.driver, true, plain);
    ASSERT_EQ(framed.status, 0);
    ASSERT_EQ(slotted.status, 0);
    // Without this, two empty outputs would count as equal. It is not an equality because padded
    // SM4-CBC turns 50 bytes into 64.
    EXPECT_GE(framed.output.size(), plain.size());
    EXPECT_EQ(hex(slotted.output), hex(framed.output));
    EXPECT_EQ(hex(slotted.tag), hex(framed.tag));
  }
}

// ---- streams -----------------------------------------------------------------------

TEST(EngineCipherStreams, InitReplacesTheRunningStreamOfItsEngineOnly) {
  Device dev;
  Bytes key = random_bytes(16), k32 = random_bytes(32), iv = random_bytes(16);
  Bytes block = random_bytes(16), plain = random_bytes(40);

  // A CBC stream, replaced midway by CTR: the CBC stream is gone.
  ASSERT_EQ(send(mode_init(kCbc, true, kAes, in_frame(key), iv)).status, 0);
  ASSERT_EQ(send(modes(kCbc).update(true, block)).status, 0);
  ASSERT_EQ(send(mode_init(kCtr, true, kAes, in_frame(key), iv)).status, 0);
  // The update is refused for its mode, not for lack of a running stream: the CTR stream opened
  // just before stays intact and is used below.
  EXPECT_EQ(send(modes(kCbc).update(true, block)).status, kNoStream);
  // A ChaCha20 stream runs beside the block-cipher stream.
  ASSERT_EQ(send(chacha_init(true, in_frame(k32), iv)).status, 0);
  Bytes out;
  for (std::size_t at = 0; at < plain.size(); at += 16) {
    // The 40 is the size of plain, so the slices are 16, 16 and 8 bytes.
    Answer a = send(modes(kCtr).update(true, slice(plain, at, std::min<std::size_t>(16, 40 - at))));
    ASSERT_EQ(a.status, 0);
    out = concat(out, a.output);
    // A refused update changes nothing.
    EXPECT_EQ(send(modes(kCtr).update_count(true, false, 17, block)).status, kBadLength);
    // Like the wrong count above, the wrong direction must use up no keystream. Both come after
    // each good update, so a shift would show in the comparison that follows.
    EXPECT_EQ(send(modes(kCtr).update(false, block)).status, kOutOfOrder);
  }
  EXPECT_EQ(send(modes(kCtr).final(true, {})).status, 0);
  // Matches only if the ChaCha20 init, the refused CBC update and the refused CTR updates all left
  // this stream's counter alone.
  EXPECT_EQ(hex(out), hex(evp(aes(16, "CTR"), key, iv, true, plain)));
  Outcome chacha = run(chacha_init(true, in_frame(k32), iv), kChacha, true, plain);
  ASSERT_EQ(chacha.status, 0);

  // A GCM init replaces an XTS stream; a refused init leaves no stream.
  ASSERT_EQ(send(xts_init(true, kAes, in_frame(key), in_frame(random_bytes(16)), iv)).status, 0);
  ASSERT_EQ(send(gcm_init(true, kAes, in_frame(key), iv)).status, 0);
  EXPECT_EQ(send(kXts.update(true, block)).status, kNoStream);
  ASSERT_EQ(send(gcm().update(true, block)).status, 0);
  // Cipher 2 is unknown, so this init fails, yet it still ends the GCM stream that has just
  // accepted an update. Both GCM frames after it therefore find no stream.
  EXPECT_EQ(send(mode_init(kCbc, true, 2, in_frame(key), iv)).status, kUnknownId);
  EXPECT_EQ(send(gcm().update(true, block)).status, kNoStream);
  EXPECT_EQ(send(gcm().final(true, {})).status, kNoStream);

  ASSERT_EQ(send(aead_init(true, in_frame(k32), Bytes(12, 1))).status, 0);
  // The same rule in the other engine: the 16-byte key is too short for ChaCha20, and the refused
  // init takes the running AEAD stream with it.
  EXPECT_EQ(send(chacha_init(true, in_frame(key), iv)).status, kBadLength);
  EXPECT_EQ(send(kAead.final(true, {})).status, kNoStream);
}

// ---- refusals ----------------------------------------------------------------------

TEST(EngineCipherRefusals, EachRefusalHasItsStatus) {
  struct Case {
    const char *what;
    std::vector<Frame> steps;  // all but the last succeed
    int status;                // of the last
  };
  Bytes k16 = random_bytes(16), k32 = random_bytes(32), iv = random_bytes(16);
  Bytes n12 = random_bytes(12), block = random_bytes(16), b64 = random_bytes(64);
  Frame cbc = mode_init(kCbc, true, kAes, in_frame(k16), iv);
  // Announces 16 bytes of associated data and 16 of payload, but the case built on it sends an XTS
  // update instead.
  Frame ccm = ccm_init(true, kAes, in_frame(k16), n12, 16, 16, 16);
  Frame gcm_enc = gcm_init(true, kAes, in_frame(k16), n12);
  Frame gcm_dec = gcm_init(false, kAes, in_frame(k16), n12);
  Frame chacha = chacha_init(true, in_frame(k32), n12);
  Frame aead = aead_init(true, in_frame(k32), n12);
  Frame xts = xts_init(true, kAes, in_frame(k16), in_frame(random_bytes(16)), iv);
  // A case passes only if the steps before its last succeed, which pins the refusal to the last
  // frame. Most change one thing in a valid frame. CCM allows even tag lengths from 4 to 16, so 2,
  // 5 and 18 fail; a 13-byte nonce leaves 15 - 13 = 2 bytes for the payload length, so 65535 is
  // the most and 65536 is refused.
  const Case cases[] = {
      {"update before any init", {modes(kCbc).update(true, block)}, kNoStream},
      {"final before any init", {modes(kEcb).final(true, {})}, kNoStream},
      {"XTS final before any init", {kXts.final(true, {})}, kNoStream},
      {"ChaCha20 update before any init", {kChacha.update(true, b64)}, kNoStream},
      {"update after the final",
       {cbc, modes(kCbc).final(true, {}), modes(kCbc).update(true, block)},
       kNoStream},
      {"GCM update on a CBC stream", {cbc, gcm().update(true, block)}, kNoStream},
      {"CTR update on a CBC stream", {cbc, modes(kCtr).update(true, block)}, kNoStream},
      {"CCM final on a GCM stream", {gcm_enc, kCcm.final(true, {})}, kNoStream},
      {"XTS update on a CCM stream", {ccm, kXts.update(true, block)}, kNoStream},
      {"ChaCha20 update on an AEAD stream", {aead, kChacha.update(true, b64)}, kNoStream},
      {"AEAD final on a ChaCha20 stream", {chacha, kAead.final(true, {})}, kNoStream},
      {"mode 5", {mode_init(5, true, kAes, in_frame(k16), iv)}, kUnknownId},
      {"direction 2", {with(cbc, 7, {2})}, kUnknownId},
      {"IV flag 2", {with(cbc, 79, {2})}, kUnknownId},
      {"update direction 2", {cbc, with(modes(kCbc).update(true, block), 7, {2})}, kUnknownId},
      {"cipher 2", {mode_init(kCbc, true, 2, in_frame(k16), iv)}, kUnknownId},
      {"CBC mode parameter 2", {mode_init(kCbc, true, kAes, in_frame(k16), iv, 2)}, kUnknownId},
      {"CTR mode parameter 2", {mode_init(kCtr, true, kAes, in_frame(k16), iv, 2)}, kUnknownId},
      {"key type 2", {mode_init(kCbc, true, kAes, {2, 0, 128, {}}, iv)}, kUnknownId},
      {"slot 16", {gcm_init(true, kAes, in_slot(16, 128), n12)}, kUnknownId},
      {"XTS mode parameter 1",
       {xts_init(true, kAes, in_frame(k16), in_frame(k16), iv, 1)},
       kUnknownId},
      {"XTS cipher 7", {xts_init(true, 7, in_frame(k16), in_frame(k16), iv)}, kUnknownId},
      {"GCM flag 2", {gcm_enc, with(gcm().update(true, block), 7, {2})}, kUnknownId},
      {"AEAD direction 2 in the update", {aead, with(kAead.update(true, b64), 6, {2})}, kUnknownId},
      {"AES key of 100 bits",
       {mode_init(kEcb, true, kAes, {0, 0, 100, Bytes(13, 1)}, {})},
       kBadLength},
      {"AES key of 512 bits", {gcm_init(true, kAes, in_frame(random_bytes(64)), n12)}, kBadLength},
      {"SM4 key of 256 bits", {mode_init(kCbc, true, kSm4, in_frame(k32), iv)}, kBadLength},
      {"update of 17 bytes", {cbc, modes(kCbc).update_count(true, false, 17, block)}, kBadLength},
      {"XTS update of 17 bytes", {xts, kXts.update_count(true, false, 17, block)}, kBadLength},
      {"XTS data unit of 15 bytes",
       {xts, kXts.update(true, slice(block, 0, 15)), kXts.final(true, {})},
       kBadLength},
      {"ChaCha20 update of 65 bytes",
       {chacha, kChacha.update_count(true, false, 65, b64)},
       kBadLength},
      {"ChaCha20 key of 128 bits", {chacha_init(true, in_frame(k16), n12)}, kBadLength},
      {"ChaCha20 IV of 8 bytes", {chacha_init(true, in_frame(k32), Bytes(8, 1))}, kBadLength},
      {"ChaCha20 IV of 0 bytes", {chacha_init(true, in_frame(k32), {})}, kBadLength},
      {"AEAD IV of 16 bytes", {aead_init(true, in_frame(k32), iv)}, kBadLength},
      {"GCM IV of 0 bytes", {gcm_init(true, kAes, in_frame(k16), {})}, kBadLength},
      {"GCM IV of 129 bytes", {with(gcm_enc, 78, {129})}, kBadLength},
      {"GCM decryption tag of 0 bytes", {gcm_dec, gcm().final(false, {})}, kBadLength},
      {"GCM decryption tag of 17 bytes",
       {gcm_dec, with(gcm().final(false, block), 7, u32(17))},
       kBadLength},
      {"CCM nonce of 6 bytes",
       {ccm_init(true, kAes, in_frame(k16), Bytes(6, 1), 0, 0, 16)},
       kBadLength},
      {"CCM nonce of 14 bytes",
       {ccm_init(true, kAes, in_frame(k16), Bytes(14, 1), 0, 0, 16)},
       kBadLength},
      {"CCM tag of 5 bytes", {ccm_init(true, kAes, in_frame(k16), n12, 0, 0, 5)}, kBadLength},
      {"CCM tag of 2 bytes", {ccm_init(true, kAes, in_frame(k16), n12, 0, 0, 2)}, kBadLength},
      {"CCM tag of 18 bytes", {ccm_init(true, kAes, in_frame(k16), n12, 0, 0, 18)}, kBadLength},
      {"CCM payload of 2^16 with a 13-byte nonce",
       {ccm_init(true, kAes, in_frame(k16), Bytes(13, 1), 0, 65536, 16)},
       kBadLength},
      {"empty slot", {mode_init(kCbc, true, kAes, in_slot(9, 128), iv)}, kEmptySlot},
      {"empty tweak-key slot",
       {xts_init(true, kAes, in_frame(k16), in_slot(9, 128), iv)},
       kEmptySlot},
      {"ChaCha20 empty slot", {chacha_init(true, in_slot(0, 256), n12)}, kEmptySlot},
      {"slot key bits not the key's", {gcm_init(true, kAes, in_slot(4, 128), n12)}, kBadLength},
      {"update in the other direction", {cbc, modes(kCbc).update(false, block)}, kOutOfOrder},
      {"final in the other direction", {gcm_enc, gcm().final(false, block)}, kOutOfOrder},
      {"ChaCha20 update in the other direction", {chacha, kChacha.update(false, b64)}, kOutOfOrder},
      {"GCM associated data after payload",
       {gcm_enc, gcm().update(true, block), gcm().update(true, block, true)},
       kOutOfOrder},
      {"AEAD associated data after payload",
       {aead, kAead.update(true, {}), kAead.update(true, block, true)},
       kOutOfOrder},
      {"mode init frame of 98 bytes", {{kFeatureBlock, 0, 98, {}}}, kBadPayload},
      {"GCM final frame of 25 bytes", {gcm_enc, {kFeatureBlock, 11, 25, {}, 41, 16}}, kBadPayload},
      {"AEAD final frame of 29 bytes", {aead, {kFeatureChacha, 5, 29, {}, 89, 64}}, kBadPayload},
      {"block sub-command 12", {{kFeatureBlock, 12, 8, {}}}, kUnknownSub},
      {"ChaCha sub-command 6", {{kFeatureChacha, 6, 8, {}}}, kUnknownSub},
  };
  Device dev;
  // Slot 4 gets a 256-bit key so that asking for 128 bits fails on the length and not on an empty
  // slot. Slots 0 and 9 must stay empty for the kEmptySlot cases.
  dev.put_key(4, k32);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Start from no stream in either engine: a refused init drops it.
    ASSERT_EQ(send(mode_init(5, true, kAes, in_frame(k16), iv)).status, kUnknownId);
    // The empty IV makes this init fail and clears the stream-cipher engine, as the unknown mode
    // above does for the block-cipher engine. Without the pair, the cases that expect kNoStream
    // with no init could meet a stream left by an earlier case.
    ASSERT_EQ(send(chacha_init(true, in_frame(k32), {})).status, kBadLength);
    // Writing the bound as i + 1 keeps it from wrapping around for an empty list, where size() - 1
    // would be huge.
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
      ASSERT_EQ(send(c.steps[i]).status, 0) << "step " << i;
    }
    EXPECT_EQ(send(c.steps.back()).status, c.status);
  }
}

}  // namespace
