// The CMAC engine, feature 3. One stream at a time: an init starts it
// (dropping the stream before, also when the init is refused), updates feed it
// one 16-byte block each, the final ends it.
//   sub  request (offsets from the frame start)                       total  reply
//   0    init: [6] cipher id; key selection, key bytes [13..76]          79   8
//   1    update: [6..9] u32 count; [10..25] count bytes (up to 16)      28   8
//   2    final                                                          28  73
// Cipher identifiers: 0 AES (128, 192 or 256 key bits), 1 SM4 (128 bits).
#include <optional>
#include <string>

#include <openssl/core_names.h>

#include "features/engine/common.h"
#include "features/features.h"

namespace hexra::sim {

namespace {

using namespace engine;

constexpr std::uint8_t kFeatureCmac = 3;
constexpr std::size_t kCmacKeyField = 64;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kCipherOffset = 6;
constexpr std::size_t kCountOffset = 6;
constexpr std::size_t kDataOffset = 10;

struct CmacCipher {
  std::uint8_t id;
  std::size_t bits;
  const char *name;  // OpenSSL's
};

constexpr CmacCipher kCiphers[] = {
    {0, 128, "AES-128-CBC"},
    {0, 192, "AES-192-CBC"},
    {0, 256, "AES-256-CBC"},
    {1, 128, "SM4-CBC"},
};

struct CmacEngine {
  std::optional<MacCtx> stream;
};

CmacEngine &engine_of(FeatureContext &context) { return device_local<CmacEngine>(context.state); }

EVP_MAC_CTX *running(FeatureContext &context) {
  CmacEngine &engine = engine_of(context);
  if (!engine.stream) {
    throw Refusal{st::kNoStream};
  }
  return engine.stream->get();
}

Bytes cmac_init(FeatureContext &context, const Fields &fields) {
  CmacEngine &engine = engine_of(context);
  engine.stream.reset();
  std::uint8_t id = fields.u8(kCipherOffset);
  bool known = false;
  for (const CmacCipher &cipher : kCiphers) {
    known = known || cipher.id == id;
  }
  if (!known) {
    throw Refusal{st::kUnknownId};
  }
  SecretBytes key = select_key(context.state, fields, mac_key_fields(kCmacKeyField));
  for (const CmacCipher &cipher : kCiphers) {
    if (cipher.id == id && cipher.bits == key.size() * 8) {
      engine.stream = start_mac("CMAC", OSSL_MAC_PARAM_CIPHER, cipher.name, key.span());
      return {};
    }
  }
  throw Refusal{st::kBadLength};
}

Bytes cmac_update(FeatureContext &context, const Fields &fields) {
  EVP_MAC_CTX *ctx = running(context);
  std::uint32_t count = fields.u32(kCountOffset);
  if (count > kBlock) {
    throw Refusal{st::kBadLength};
  }
  feed_mac(ctx, fields.bytes(kDataOffset, count));
  return {};
}

Bytes cmac_final(FeatureContext &context, const Fields &) {
  Bytes mac = finish_mac(running(context));
  engine_of(context).stream.reset();
  return result_reply(mac);
}

constexpr EngineCommand kCommands[] = {
    {0, 79, cmac_init},
    {1, 28, cmac_update},
    {2, 28, cmac_final},
};

Reply handle_cmac(FeatureContext &context, const Request &request) {
  return dispatch_engine(kCommands, context, request);
}

}  // namespace

void register_cmac_feature(Dispatcher &dispatcher) { dispatcher.add(kFeatureCmac, handle_cmac); }

}  // namespace hexra::sim
