// The stream-cipher engine, feature 8: ChaCha20 and ChaCha20-Poly1305 (RFC
// 8439). One stream runs at a time for both: any init drops the stream before
// (also when it is refused) and starts its own; updates take up to 64 bytes
// and answer with their output at once; the final ends the stream.
//   sub  request (offsets from the frame start)                          total  reply
//   0    ChaCha20 init: [6] direction; [7] key type; [8] slot; [9..12]     104   8
//        u32 key bits; [13..76] key bytes; [77] IV length; [78..93] IV;
//        [94..101] ext (two u32)
//   1    ChaCha20 update: [7] direction; [8..11] u32 count; [12..75] data   78  73
//   2    ChaCha20 final: [6] direction                                       9  73
//   3    AEAD init: as ChaCha20 init without ext                            96   8
//   4    AEAD update: [6] direction; [7] flag (1 associated data, 0         78  73
//        payload); [8..11] u32 count; [12..75] data
//   5    AEAD final: [6] direction; [7..22] tag (decryption)                25  89
// Replies: [6] output count, [7..70] output; the AEAD final adds the tag at
// [71..86] (encryption).
#include <array>
#include <optional>
#include <utility>

#include <openssl/crypto.h>

#include "features/engine/cipher.h"
#include "features/engine/common.h"
#include "features/features.h"

namespace hexra::sim {

namespace {

using namespace engine;

constexpr std::uint8_t kFeatureChacha = 8;
constexpr std::size_t kChachaBlock = 64;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kIvRoom = 16;  // OpenSSL's IV: 32-bit block counter, then the nonce
constexpr std::size_t kTagBytes = 16;
constexpr KeyFields kKey{7, 8, 9, 13, 64};

struct Stream {
  bool aead = false;
  bool encrypt = true;
  bool in_payload = false;  // AEAD: payload has come, associated data may not
  CipherCtx evp;
};

struct ChachaEngine {
  std::optional<Stream> stream;
};

ChachaEngine &engine_of(FeatureContext &context) {
  return device_local<ChachaEngine>(context.state);
}

// A byte of 0 or 1 (direction: 1 encrypt; flag: 1 associated data).
bool bit(const Fields &fields, std::size_t offset) {
  std::uint8_t value = fields.u8(offset);
  if (value > 1) {
    throw Refusal{st::kUnknownId};
  }
  return value == 1;
}

Stream &running(FeatureContext &context, const Fields &fields, bool aead,
                std::size_t direction_at) {
  std::optional<Stream> &stream = engine_of(context).stream;
  if (!stream || stream->aead != aead) {
    throw Refusal{st::kNoStream};
  }
  if (bit(fields, direction_at) != stream->encrypt) {
    throw Refusal{st::kOutOfOrder};
  }
  return *stream;
}

Stream take(FeatureContext &context, const Fields &fields, bool aead, std::size_t direction_at) {
  Stream stream = std::move(running(context, fields, aead, direction_at));
  engine_of(context).stream.reset();
  return stream;
}

std::span<const std::uint8_t> data_field(const Fields &fields) {
  std::uint32_t count = fields.u32(8);
  if (count > kChachaBlock) {
    throw Refusal{st::kBadLength};
  }
  return fields.bytes(12, count);
}

// The 256-bit key of an init frame.
SecretBytes chacha_key(FeatureContext &context, const Fields &fields) {
  SecretBytes key = select_key(context.state, fields, kKey);
  if (key.size() != kKeyBytes) {
    throw Refusal{st::kBadLength};
  }
  return key;
}

Bytes chacha_init(FeatureContext &context, const Fields &fields) {
  ChachaEngine &engine = engine_of(context);
  engine.stream.reset();
  Stream stream;
  stream.encrypt = bit(fields, 6);
  // A 12-byte nonce starts at the block counter of ext's first word; 16
  // bytes are the counter and the nonce already.
  std::uint8_t iv_length = fields.u8(77);
  std::array<std::uint8_t, kIvRoom> iv{};
  if (iv_length == kNonceBytes) {
    std::span<const std::uint8_t> counter = fields.bytes(94, 4);
    std::copy(counter.begin(), counter.end(), iv.begin());
    std::span<const std::uint8_t> nonce = fields.bytes(78, kNonceBytes);
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  } else if (iv_length == kIvRoom) {
    std::span<const std::uint8_t> given = fields.bytes(78, kIvRoom);
    std::copy(given.begin(), given.end(), iv.begin());
  } else {
    throw Refusal{st::kBadLength};
  }
  SecretBytes key = chacha_key(context, fields);
  stream.evp = start_cipher("ChaCha20", key.span(), iv, stream.encrypt);
  engine.stream = std::move(stream);
  return {};
}

Bytes chacha_update(FeatureContext &context, const Fields &fields) {
  Stream &stream = running(context, fields, false, 7);
  return output_reply(cipher_update(stream.evp.get(), data_field(fields)), kChachaBlock);
}

Bytes chacha_final(FeatureContext &context, const Fields &fields) {
  take(context, fields, false, 6);
  return output_reply({}, kChachaBlock);
}

Bytes aead_init(FeatureContext &context, const Fields &fields) {
  ChachaEngine &engine = engine_of(context);
  engine.stream.reset();
  Stream stream;
  stream.aead = true;
  stream.encrypt = bit(fields, 6);
  if (fields.u8(77) != kNonceBytes) {
    throw Refusal{st::kBadLength};
  }
  SecretBytes key = chacha_key(context, fields);
  stream.evp =
      start_cipher("ChaCha20-Poly1305", key.span(), fields.bytes(78, kNonceBytes), stream.encrypt);
  engine.stream = std::move(stream);
  return {};
}

Bytes aead_update(FeatureContext &context, const Fields &fields) {
  Stream &stream = running(context, fields, true, 6);
  bool associated = bit(fields, 7);
  std::span<const std::uint8_t> data = data_field(fields);
  if (associated) {
    if (stream.in_payload) {
      throw Refusal{st::kOutOfOrder};
    }
    cipher_associate(stream.evp.get(), data);
    return output_reply({}, kChachaBlock);
  }
  stream.in_payload = true;
  return output_reply(cipher_update(stream.evp.get(), data), kChachaBlock);
}

Bytes aead_final(FeatureContext &context, const Fields &fields) {
  Stream stream = take(context, fields, true, 6);
  std::array<std::uint8_t, kTagBytes> tag{};
  if (!stream.encrypt) {
    std::span<const std::uint8_t> given = fields.bytes(7, kTagBytes);
    std::copy(given.begin(), given.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(stream.evp.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag.data()) != 1) {
      throw std::runtime_error("ChaCha20-Poly1305 refuses the tag");
    }
  }
  std::optional<Bytes> out = cipher_final(stream.evp.get());
  if (!out) {
    throw Refusal{st::kBadTag};
  }
  if (!stream.encrypt) {
    return output_reply(*out, kChachaBlock, {}, kTagBytes);
  }
  if (EVP_CIPHER_CTX_ctrl(stream.evp.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, tag.data()) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 gives no tag");
  }
  return output_reply(*out, kChachaBlock, tag, kTagBytes);
}

constexpr EngineCommand kCommands[] = {
    {0, 104, chacha_init}, {1, 78, chacha_update}, {2, 9, chacha_final},
    {3, 96, aead_init},    {4, 78, aead_update},   {5, 25, aead_final},
};

Reply handle_chacha(FeatureContext &context, const Request &request) {
  return dispatch_engine(kCommands, context, request);
}

}  // namespace

void register_chacha_feature(Dispatcher &dispatcher) {
  dispatcher.add(kFeatureChacha, handle_chacha);
}

}  // namespace hexra::sim
