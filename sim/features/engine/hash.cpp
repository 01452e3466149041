// The hash and HMAC engine, feature 2. One stream, hash or HMAC, runs at a
// time: an init starts it (dropping the stream before, also when the init is
// refused), updates feed it one block each, the final ends it.
//   sub  request (offsets from the frame start)                       total  reply
//   0    hash init: [6] hash id                                          9   8
//   1    hash update: [6..9] u32 count; [10..] count bytes (up to 128)  140   8
//   2    hash final                                                      8  73
//   3    HMAC init: [6] hash id; key selection, key bytes [13..172]    175   8
//   4    HMAC update: as hash update                                   140   8
//   5    HMAC final                                                    140  73
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/core_names.h>

#include "features/engine/common.h"
#include "features/features.h"

namespace hexra::sim {

namespace {

using namespace engine;

constexpr std::uint8_t kFeatureHash = 2;
constexpr std::size_t kHmacKeyField = 160;
constexpr std::size_t kCountOffset = 6;
constexpr std::size_t kDataOffset = 10;
constexpr std::size_t kIdOffset = 6;

struct HashAlgorithm {
  std::uint8_t id;
  const char *name;  // OpenSSL's
  std::size_t block;
};

constexpr HashAlgorithm kHashes[] = {
    {0, "SHA1", 64},        {1, "MD5", 64},         {2, "SHA224", 64},
    {3, "SHA256", 64},      {4, "SHA384", 128},     {5, "SHA512", 128},
    {6, "SHA512-224", 128}, {7, "SHA512-256", 128}, {8, "SM3", 64},
};

struct MdFree {
  void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};

enum class Kind { kHash, kHmac };

struct Stream {
  Kind kind;
  std::size_t block;
  MdCtx hash;  // kHash
  MacCtx mac;  // kHmac
};

struct HashEngine {
  std::optional<Stream> stream;
};

HashEngine &engine_of(FeatureContext &context) { return device_local<HashEngine>(context.state); }

// The algorithm of the identifier at [6]; kUnknownId for another identifier
// or one this OpenSSL lacks (SM3 in some builds).
const HashAlgorithm &algorithm(const Fields &fields) {
  std::uint8_t id = fields.u8(kIdOffset);
  for (const HashAlgorithm &hash : kHashes) {
    if (hash.id == id) {
      std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, hash.name, nullptr));
      if (!md) {
        break;
      }
      return hash;
    }
  }
  throw Refusal{st::kUnknownId};
}

Stream &running(FeatureContext &context, Kind kind) {
  HashEngine &engine = engine_of(context);
  if (!engine.stream || engine.stream->kind != kind) {
    throw Refusal{st::kNoStream};
  }
  return *engine.stream;
}

// [6..9] count, then count bytes: at most one block of the stream's hash.
std::span<const std::uint8_t> block(const Stream &stream, const Fields &fields) {
  std::uint32_t count = fields.u32(kCountOffset);
  if (count > stream.block) {
    throw Refusal{st::kBadLength};
  }
  return fields.bytes(kDataOffset, count);
}

Bytes hash_init(FeatureContext &context, const Fields &fields) {
  HashEngine &engine = engine_of(context);
  engine.stream.reset();
  const HashAlgorithm &hash = algorithm(fields);
  std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, hash.name, nullptr));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1) {
    throw std::runtime_error(std::string(hash.name) + " cannot start");
  }
  engine.stream = Stream{Kind::kHash, hash.block, std::move(ctx), nullptr};
  return {};
}

Bytes hash_update(FeatureContext &context, const Fields &fields) {
  Stream &stream = running(context, Kind::kHash);
  std::span<const std::uint8_t> data = block(stream, fields);
  if (EVP_DigestUpdate(stream.hash.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("hash update failed");
  }
  return {};
}

Bytes hash_final(FeatureContext &context, const Fields &) {
  Stream &stream = running(context, Kind::kHash);
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  if (EVP_DigestFinal_ex(stream.hash.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("hash final failed");
  }
  digest.resize(length);
  engine_of(context).stream.reset();
  return result_reply(digest);
}

Bytes hmac_init(FeatureContext &context, const Fields &fields) {
  HashEngine &engine = engine_of(context);
  engine.stream.reset();
  const HashAlgorithm &hash = algorithm(fields);
  SecretBytes key = select_key(context.state, fields, mac_key_fields(kHmacKeyField));
  MacCtx mac = start_mac("HMAC", OSSL_MAC_PARAM_DIGEST, hash.name, key.span());
  engine.stream = Stream{Kind::kHmac, hash.block, nullptr, std::move(mac)};
  return {};
}

Bytes hmac_update(FeatureContext &context, const Fields &fields) {
  Stream &stream = running(context, Kind::kHmac);
  feed_mac(stream.mac.get(), block(stream, fields));
  return {};
}

Bytes hmac_final(FeatureContext &context, const Fields &) {
  Bytes mac = finish_mac(running(context, Kind::kHmac).mac.get());
  engine_of(context).stream.reset();
  return result_reply(mac);
}

constexpr EngineCommand kCommands[] = {
    {0, 9, hash_init},   {1, 140, hash_update}, {2, 8, hash_final},
    {3, 175, hmac_init}, {4, 140, hmac_update}, {5, 140, hmac_final},
};

Reply handle_hash(FeatureContext &context, const Request &request) {
  return dispatch_engine(kCommands, context, request);
}

}  // namespace

void register_hash_feature(Dispatcher &dispatcher) { dispatcher.add(kFeatureHash, handle_hash); }

}  // namespace hexra::sim
