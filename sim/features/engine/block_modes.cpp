// The block-cipher engine, feature 5: the modes ECB, CFB, OFB, CBC and CTR,
// then XTS, CCM and GCM. One stream runs at a time for all of them: any init
// drops the stream before (also when it is refused) and starts its own;
// updates feed it and answer with the output it gives back at once; the final
// ends it, whatever its outcome.
//   sub  request (offsets from the frame start)                          total  reply
//   0    init: [6] mode; [7] direction; [8] cipher; [9] key type;           99   8
//        [10] slot; [11..14] u32 key bits; [15..78] key bytes; [79] IV
//        flag; [80..95] IV; [96] mode parameter
//   1    update: [6] mode; [7] direction; [8..11] u32 count; [12..27] data  30  41
//   2    final: [6] mode; [7] direction                                     10  41
//   3    XTS init: [6] direction; [7] cipher; [8] data-key type; [9] slot; 164   8
//        [10..73] bytes; [74] tweak-key type; [75] slot; [76..139] bytes;
//        [140..143] u32 key bits (each key); [144] tweak flag; [145..160]
//        tweak; [161] mode parameter
//   4    XTS update: [6] direction; [7..10] u32 count; [11..26] data        29  41
//   5    XTS final: [6] direction                                            9  41
//   6    CCM init: [6] direction; [7] cipher; [8] key type; [9] slot;      117   8
//        [10..13] u32 key bits; [14..77] key bytes; [78] nonce length;
//        [79..94] nonce; [95..102] u64 associated-data length; [103..110]
//        u64 payload length; [111..114] u32 tag length
//   7    CCM update: [6] direction; [7] flag (1 associated data, 0          30  25
//        payload); [8..11] u32 count; [12..27] data
//   8    CCM final: [6] direction; [7..22] tag (decryption)                 25  41
//   9    GCM init: [6] direction; [7] cipher; key selection as CCM;        209   8
//        [78] IV length; [79..206] IV
//   10   GCM update: as CCM update                                          30  25
//   11   GCM final: [6] direction; [7..10] u32 tag length; [11..26] tag     29  41
// Replies: [6] output count, then the output (room 32 in 41-byte replies, 16
// in 25-byte ones); CCM and GCM finals add the tag at [23..38] (encryption).
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/crypto.h>

#include "features/engine/ccm.h"
#include "features/engine/cipher.h"
#include "features/engine/common.h"
#include "features/engine/xts.h"
#include "features/features.h"

namespace hexra::sim {

namespace {

using namespace engine;

constexpr std::uint8_t kFeatureBlock = 5;
constexpr std::size_t kKeyRoom = 64;
constexpr std::size_t kWideRoom = 32;    // output room of a 41-byte reply
constexpr std::size_t kNarrowRoom = 16;  // of a 25-byte reply, and of the AEAD finals
constexpr std::size_t kTagRoom = 16;
constexpr std::size_t kNonceRoom = 16;
constexpr std::size_t kGcmIvMax = 128;

// Modes of sub-commands 0 to 2, and the OpenSSL names of their ciphers' mode.
constexpr std::uint8_t kEcb = 0;
constexpr std::uint8_t kCbc = 3;
constexpr std::uint8_t kCtr = 4;
constexpr const char *kModeNames[] = {"ECB", "CFB", "OFB", "CBC", "CTR"};
constexpr std::uint8_t kModeCount = 5;
// CBC: PKCS#7 padding; CTR: only the low 32 bits of the counter block count.
constexpr std::uint8_t kCbcPadded = 1;
constexpr std::uint8_t kCtrLow32 = 1;

constexpr KeyFields kModeKey{9, 10, 11, 15, kKeyRoom};
constexpr KeyFields kXtsDataKey{8, 9, 140, 10, kKeyRoom};
constexpr KeyFields kXtsTweakKey{74, 75, 140, 76, kKeyRoom};
constexpr KeyFields kAeadKey{8, 9, 10, 14, kKeyRoom};

// CTR whose counter is the low 32 bits of the counter block, big-endian,
// wrapping without carrying into the rest.
class Ctr32 {
 public:
  Ctr32(BlockFunction cipher, const std::array<std::uint8_t, kBlock> &iv)
      : cipher_(std::move(cipher)), counter_(iv) {}
  Ctr32(const Ctr32 &) = delete;
  Ctr32 &operator=(const Ctr32 &) = delete;
  ~Ctr32() { OPENSSL_cleanse(keystream_.data(), keystream_.size()); }

  Bytes apply(std::span<const std::uint8_t> data) {
    Bytes out(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (used_ == kBlock) {
        cipher_.apply(counter_.data(), keystream_.data());
        used_ = 0;
        for (std::size_t at = kBlock; at-- > kBlock - 4;) {
          if (++counter_[at] != 0) break;
        }
      }
      out[i] = data[i] ^ keystream_[used_++];
    }
    return out;
  }

 private:
  BlockFunction cipher_;
  std::array<std::uint8_t, kBlock> counter_;
  std::array<std::uint8_t, kBlock> keystream_{};
  std::size_t used_ = kBlock;
};

enum class Family { kModes, kXts, kCcm, kGcm };

struct Stream {
  Family family = Family::kModes;
  std::uint8_t mode = 0;  // kModes
  bool encrypt = true;
  bool padded = false;      // CBC with PKCS#7 padding
  std::uint64_t fed = 0;    // bytes fed (kModes)
  bool in_payload = false;  // GCM: payload has come, associated data may not
  CipherCtx evp;            // kModes (but the 32-bit CTR) and GCM
  std::unique_ptr<Ctr32> ctr32;
  std::unique_ptr<XtsStream> xts;
  std::unique_ptr<CcmStream> ccm;
};

struct BlockEngine {
  std::optional<Stream> stream;
};

BlockEngine &engine_of(FeatureContext &context) { return device_local<BlockEngine>(context.state); }

// The direction byte at offset: 1 encrypt, 0 decrypt, others unknown.
bool direction(const Fields &fields, std::size_t offset) {
  std::uint8_t value = fields.u8(offset);
  if (value > 1) {
    throw Refusal{st::kUnknownId};
  }
  return value == 1;
}

// A flag byte of 0 or 1.
bool flag(const Fields &fields, std::size_t offset) { return direction(fields, offset); }

// The running stream for an update or final of `family` (and of the mode
// `mode` for sub-commands 1 and 2) whose direction stands at direction_at.
Stream &running(FeatureContext &context, const Fields &fields, Family family,
                std::size_t direction_at, std::optional<std::uint8_t> mode = std::nullopt) {
  std::optional<Stream> &stream = engine_of(context).stream;
  if (!stream || stream->family != family || (mode && *mode != stream->mode)) {
    throw Refusal{st::kNoStream};
  }
  if (direction(fields, direction_at) != stream->encrypt) {
    throw Refusal{st::kOutOfOrder};
  }
  return *stream;
}

// A final's stream, taken out of the engine: the final ends it whatever comes.
Stream take(FeatureContext &context, const Fields &fields, Family family, std::size_t direction_at,
            std::optional<std::uint8_t> mode = std::nullopt) {
  Stream stream = std::move(running(context, fields, family, direction_at, mode));
  engine_of(context).stream.reset();
  return stream;
}

// [count_at] u32 count, then count bytes at data_at: at most `room`.
std::span<const std::uint8_t> data_field(const Fields &fields, std::size_t count_at,
                                         std::size_t data_at, std::size_t room) {
  std::uint32_t count = fields.u32(count_at);
  if (count > room) {
    throw Refusal{st::kBadLength};
  }
  return fields.bytes(data_at, count);
}

// 16 bytes at offset when the flag says they are there, else zeros.
std::array<std::uint8_t, kBlock> optional_block(const Fields &fields, std::size_t flag_at,
                                                std::size_t offset) {
  std::array<std::uint8_t, kBlock> block{};
  if (flag(fields, flag_at)) {
    std::span<const std::uint8_t> given = fields.bytes(offset, kBlock);
    std::copy(given.begin(), given.end(), block.begin());
  }
  return block;
}

// ---- ECB, CFB, OFB, CBC, CTR ----------------------------------------------------------

Bytes mode_init(FeatureContext &context, const Fields &fields) {
  BlockEngine &engine = engine_of(context);
  engine.stream.reset();
  Stream stream;
  stream.mode = fields.u8(6);
  stream.encrypt = direction(fields, 7);
  std::uint8_t id = fields.u8(8);
  std::uint8_t parameter = fields.u8(96);
  bool has_parameter = stream.mode == kCbc || stream.mode == kCtr;
  if (stream.mode >= kModeCount || (has_parameter && parameter > 1)) {
    throw Refusal{st::kUnknownId};
  }
  std::array<std::uint8_t, kBlock> iv = optional_block(fields, 79, 80);
  check_cipher_id(id);
  SecretBytes key = select_key(context.state, fields, kModeKey);
  if (stream.mode == kCtr && parameter == kCtrLow32) {
    stream.ctr32 = std::make_unique<Ctr32>(BlockFunction(id, key.span(), true), iv);
  } else {
    std::span<const std::uint8_t> mode_iv = iv;
    stream.evp = start_cipher(cipher_name(id, key.size(), kModeNames[stream.mode]), key.span(),
                              stream.mode == kEcb ? mode_iv.first(0) : mode_iv, stream.encrypt);
    stream.padded = stream.mode == kCbc && parameter == kCbcPadded;
    EVP_CIPHER_CTX_set_padding(stream.evp.get(), stream.padded ? 1 : 0);
  }
  OPENSSL_cleanse(iv.data(), iv.size());
  engine.stream = std::move(stream);
  return {};
}

Bytes mode_update(FeatureContext &context, const Fields &fields) {
  Stream &stream = running(context, fields, Family::kModes, 7, fields.u8(6));
  std::span<const std::uint8_t> data = data_field(fields, 8, 12, kBlock);
  Bytes out = stream.ctr32 ? stream.ctr32->apply(data) : cipher_update(stream.evp.get(), data);
  stream.fed += data.size();
  return output_reply(out, kWideRoom);
}

Bytes mode_final(FeatureContext &context, const Fields &fields) {
  Stream stream = take(context, fields, Family::kModes, 7, fields.u8(6));
  if (stream.ctr32) {
    return output_reply({}, kWideRoom);
  }
  // ECB and CBC take whole blocks, but for the padding an encryption adds; a
  // padded decryption needs at least the padding's block.
  bool whole_blocks =
      (stream.mode == kEcb || stream.mode == kCbc) && !(stream.padded && stream.encrypt);
  if ((whole_blocks && stream.fed % kBlock != 0) ||
      (stream.padded && !stream.encrypt && stream.fed == 0)) {
    throw Refusal{st::kBadLength};
  }
  std::optional<Bytes> out = cipher_final(stream.evp.get());
  if (!out) {
    throw Refusal{st::kBadPadding};
  }
  return output_reply(*out, kWideRoom);
}

// ---- XTS ---------------------------------------------------------------------------

Bytes xts_init(FeatureContext &context, const Fields &fields) {
  BlockEngine &engine = engine_of(context);
  engine.stream.reset();
  Stream stream;
  stream.family = Family::kXts;
  stream.encrypt = direction(fields, 6);
  std::uint8_t id = fields.u8(7);
  if (fields.u8(161) != 0) {
    throw Refusal{st::kUnknownId};
  }
  std::array<std::uint8_t, kBlock> tweak = optional_block(fields, 144, 145);
  check_cipher_id(id);
  SecretBytes data_key = select_key(context.state, fields, kXtsDataKey);
  SecretBytes tweak_key = select_key(context.state, fields, kXtsTweakKey);
  stream.xts =
      std::make_unique<XtsStream>(BlockFunction(id, data_key.span(), stream.encrypt),
                                  BlockFunction(id, tweak_key.span(), true), tweak, stream.encrypt);
  engine.stream = std::move(stream);
  return {};
}

Bytes xts_update(FeatureContext &context, const Fields &fields) {
  Stream &stream = running(context, fields, Family::kXts, 6);
  return output_reply(stream.xts->update(data_field(fields, 7, 11, kBlock)), kWideRoom);
}

Bytes xts_final(FeatureContext &context, const Fields &fields) {
  Stream stream = take(context, fields, Family::kXts, 6);
  return output_reply(stream.xts->finish(), kWideRoom);
}

// ---- CCM ---------------------------------------------------------------------------

Bytes ccm_init(FeatureContext &context, const Fields &fields) {
  BlockEngine &engine = engine_of(context);
  engine.stream.reset();
  Stream stream;
  stream.family = Family::kCcm;
  stream.encrypt = direction(fields, 6);
  std::uint8_t id = fields.u8(7);
  check_cipher_id(id);
  SecretBytes key = select_key(context.state, fields, kAeadKey);
  std::uint8_t nonce_length = fields.u8(78);
  if (nonce_length > kNonceRoom) {
    throw Refusal{st::kBadLength};
  }
  stream.ccm = std::make_unique<CcmStream>(BlockFunction(id, key.span(), true),
                                           fields.bytes(79, nonce_length), fields.u64(95),
                                           fields.u64(103), fields.u32(111), stream.encrypt);
  engine.stream = std::move(stream);
  return {};
}

Bytes ccm_update(FeatureContext &context, const Fields &fields) {
  Stream &stream = running(context, fields, Family::kCcm, 6);
  bool associated = flag(fields, 7);
  std::span<const std::uint8_t> data = data_field(fields, 8, 12, kBlock);
  if (associated) {
    stream.ccm->associate(data);
    return output_reply({}, kNarrowRoom);
  }
  return output_reply(stream.ccm->crypt(data), kNarrowRoom);
}

Bytes ccm_final(FeatureContext &context, const Fields &fields) {
  Stream stream = take(context, fields, Family::kCcm, 6);
  Bytes tag = stream.ccm->tag();
  if (stream.encrypt) {
    return output_reply({}, kNarrowRoom, tag, kTagRoom);
  }
  bool good = CRYPTO_memcmp(tag.data(), fields.bytes(7, tag.size()).data(), tag.size()) == 0;
  OPENSSL_cleanse(tag.data(), tag.size());
  if (!good) {
    throw Refusal{st::kBadTag};
  }
  return output_reply({}, kNarrowRoom, {}, kTagRoom);
}

// ---- GCM ---------------------------------------------------------------------------

Bytes gcm_init(FeatureContext &context, const Fields &fields) {
  BlockEngine &engine = engine_of(context);
  engine.stream.reset();
  Stream stream;
  stream.family = Family::kGcm;
  stream.encrypt = direction(fields, 6);
  std::uint8_t id = fields.u8(7);
  check_cipher_id(id);
  SecretBytes key = select_key(context.state, fields, kAeadKey);
  std::uint8_t iv_length = fields.u8(78);
  if (iv_length == 0 || iv_length > kGcmIvMax) {
    throw Refusal{st::kBadLength};
  }
  stream.evp = start_cipher(cipher_name(id, key.size(), "GCM"), key.span(),
                            fields.bytes(79, iv_length), stream.encrypt, iv_length);
  engine.stream = std::move(stream);
  return {};
}

Bytes gcm_update(FeatureContext &context, const Fields &fields) {
  Stream &stream = running(context, fields, Family::kGcm, 6);
  bool associated = flag(fields, 7);
  std::span<const std::uint8_t> data = data_field(fields, 8, 12, kBlock);
  if (associated) {
    if (stream.in_payload) {
      throw Refusal{st::kOutOfOrder};
    }
    cipher_associate(stream.evp.get(), data);
    return output_reply({}, kNarrowRoom);
  }
  stream.in_payload = true;
  return output_reply(cipher_update(stream.evp.get(), data), kNarrowRoom);
}

Bytes gcm_final(FeatureContext &context, const Fields &fields) {
  Stream stream = take(context, fields, Family::kGcm, 6);
  std::array<std::uint8_t, kTagRoom> tag{};
  if (!stream.encrypt) {
    std::uint32_t tag_length = fields.u32(7);
    if (tag_length == 0 || tag_length > kTagRoom) {
      throw Refusal{st::kBadLength};
    }
    std::span<const std::uint8_t> given = fields.bytes(11, tag_length);
    std::copy(given.begin(), given.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(stream.evp.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_length),
                            tag.data()) != 1) {
      throw std::runtime_error("GCM refuses the tag");
    }
  }
  std::optional<Bytes> out = cipher_final(stream.evp.get());
  if (!out) {
    throw Refusal{st::kBadTag};
  }
  if (!stream.encrypt) {
    return output_reply(*out, kNarrowRoom, {}, kTagRoom);
  }
  if (EVP_CIPHER_CTX_ctrl(stream.evp.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagRoom),
                          tag.data()) != 1) {
    throw std::runtime_error("GCM gives no tag");
  }
  return output_reply(*out, kNarrowRoom, tag, kTagRoom);
}

constexpr EngineCommand kCommands[] = {
    {0, 99, mode_init},  {1, 30, mode_update}, {2, 10, mode_final},  {3, 164, xts_init},
    {4, 29, xts_update}, {5, 9, xts_final},    {6, 117, ccm_init},   {7, 30, ccm_update},
    {8, 25, ccm_final},  {9, 209, gcm_init},   {10, 30, gcm_update}, {11, 29, gcm_final},
};

Reply handle_block(FeatureContext &context, const Request &request) {
  return dispatch_engine(kCommands, context, request);
}

}  // namespace

void register_block_feature(Dispatcher &dispatcher) { dispatcher.add(kFeatureBlock, handle_block); }

}  // namespace hexra::sim
