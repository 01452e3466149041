// The key-slot engine (feature 1: keys in the clear or wrapped into slots,
// wrapped out of them, cleared) and the key-derivation engine (feature 4:
// SP 800-108 KDF, key expansion, PBKDF2), whose keys go into slots only.
//   sub  request (offsets from the frame start)                       total  reply
//   1/0  import: [6] key type; [7] slot; [8..11] u32 key bits;
//        [12..83] key bytes                                             86   8
//   1/1  import wrapped: as 1/0 with the wrapped key [12..83]; [84] KEK
//        slot; [85..88] u32 KEK bits; [89] wrap mode; [90] IV flag;
//        [91..106] IV                                                  109   8
//   1/2  export wrapped: [6] key type; [7] slot; [8..11] u32 key bits;
//        [12] KEK slot; [13..16] KEK bits; [17] wrap mode; [18] IV flag;
//        [19..34] IV                                                    37  80
//   1/3  clear: [6] key type; [7] slot; [8..11] u32 key bits             14   8
//   4/0  KDF: destination [6..11]; [12] PRF; [13] hash id; [14]
//        feedback; [15..78] IV; [79..86] param1, param2; input key
//        [87] type, [88] slot, [89..92] bits, [93..156] bytes; [157]
//        salt flag; [158..221] salt; [222] length; [223] info flag;
//        [224..287] info; [288] length                                 291   8
//   4/1  key expansion: [6..14] as 4/0; [15] IV flag; [16..79] IV;
//        [80..87] params; input key [88..157]; [158] info flag;
//        [159..286] info; [287] length                                 290   8
//   4/2  PBKDF: destination [6..11]; [12] PRF; [13] hash id; [14..17]
//        u32 iterations; input key [18..87]; [88] salt flag; [89..152]
//        salt; [153] length                                            156   8
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include "features/engine/common.h"
#include "features/engine/ec.h"
#include "features/engine/key_slots.h"
#include "features/features.h"

namespace hexra::sim {

namespace {

using namespace engine;

constexpr std::uint8_t kFeatureKeys = 1;
constexpr std::uint8_t kFeatureKdf = 4;
constexpr std::size_t kKeyRoom = 72;  // key bytes of an import, wrapped bytes of a wrap
constexpr std::size_t kInputKeyRoom = 64;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kBlock = 16;
constexpr std::uint32_t kIterationsMax = 100000;

enum WrapMode : std::uint8_t { kWrapCbc = 0, kWrapKw = 1, kWrapKwp = 2 };
enum Prf : std::uint8_t { kPrfHmac = 0, kPrfHmacBare = 1, kPrfCmac = 2 };

// Digests of the derivations: the hash identifiers 2 to 8.
constexpr std::array<const char *, 9> kDigests = {
    nullptr, nullptr, "SHA224", "SHA256", "SHA384", "SHA512", "SHA512-224", "SHA512-256", "SM3",
};

struct KdfFree {
  void operator()(EVP_KDF *kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX *ctx) const { EVP_KDF_CTX_free(ctx); }
};

std::size_t key_bytes(std::uint32_t bits) { return (static_cast<std::size_t>(bits) + 7) / 8; }

void require_slot(std::uint8_t type, std::size_t slot) {
  if (!key_slot_exists(type, slot)) {
    throw Refusal{st::kUnknownId};
  }
}

// Writes a key into a slot: a symmetric key of 1 to 72 bytes and whole bytes,
// or a private key of the current curve (qlen bytes, in [1, n-1]).
void store_key(FeatureContext &context, std::uint8_t type, std::size_t slot, std::uint32_t bits,
               std::span<const std::uint8_t> key) {
  require_slot(type, slot);
  if (type == kKeyTypeSymmetric) {
    if (bits == 0 || bits % 8 != 0 || key.size() != bits / 8 || key.size() > kKeyRoom) {
      throw Refusal{st::kBadLength};
    }
  } else {
    const Curve &curve = current_curve(context.state);
    if (bits != 8 * curve.qlen) {
      throw Refusal{st::kBadLength};
    }
    check_private_key(curve, key);
  }
  write_key_slot(context.state, type, slot, key);
}

// The key in a slot, whose length in bits must be `bits`.
SecretBytes slot_key(FeatureContext &context, std::uint8_t type, std::size_t slot,
                     std::uint32_t bits) {
  require_slot(type, slot);
  return held_key(context.state, type, slot, bits);
}

// ---- wrapping ------------------------------------------------------------------

// The wrapped length of n key bytes in a wrap mode the device has.
std::size_t wrapped_length(std::uint8_t mode, std::size_t n) {
  switch (mode) {
    case kWrapKw: return n + 8;
    case kWrapKwp: return 8 * ((n + 7) / 8) + 8;
    case kWrapCbc: return n;
    default: throw Refusal{st::kUnknownId};
  }
}

// Wraps (encrypt) or unwraps `in` with the KEK. KW and KWP use their standard
// initial values; CBC the IV when sent, else zeros. An unwrap whose integrity
// check fails: kBadTag.
SecretBytes wrap(std::uint8_t mode, const SecretBytes &kek, std::optional<Bytes> iv,
                 std::span<const std::uint8_t> in, bool encrypt) {
  const char *kinds[] = {"CBC", "WRAP", "WRAP-PAD"};
  std::size_t bits = kek.size() * 8;
  if (bits != 128 && bits != 192 && bits != 256) {
    throw Refusal{st::kBadLength};
  }
  if (mode == kWrapCbc && (in.empty() || in.size() % kBlock != 0)) {
    throw Refusal{st::kBadLength};
  }
  // KW takes keys of whole 8-byte blocks, at least two.
  std::size_t kw_least = encrypt ? 16 : 24;
  if (mode == kWrapKw && (in.size() % 8 != 0 || in.size() < kw_least)) {
    throw Refusal{st::kBadLength};
  }
  std::string name = "AES-" + std::to_string(bits) + "-" + kinds[mode];
  std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER *)> cipher(
      EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr), EVP_CIPHER_free);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes zero_iv(kIvSize, 0);
  const std::uint8_t *iv_bytes = nullptr;
  if (mode == kWrapCbc) {
    iv_bytes = iv ? iv->data() : zero_iv.data();
  }
  if (!cipher || !ctx) {
    throw std::runtime_error("no " + name + " in this OpenSSL");
  }
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), kek.span().data(), iv_bytes, encrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw std::runtime_error(name + " cannot start");
  }
  Bytes out(in.size() + 2 * kBlock);
  int length = 0;
  int tail = 0;
  bool good = EVP_CipherUpdate(ctx.get(), out.data(), &length, in.data(),
                               static_cast<int>(in.size())) == 1 &&
              length >= 0 && EVP_CipherFinal_ex(ctx.get(), out.data() + length, &tail) == 1;
  if (!good) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Refusal{st::kBadTag};
  }
  out.resize(static_cast<std::size_t>(length + tail));
  SecretBytes result(out);
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

std::optional<Bytes> iv_at(const Fields &fields, std::size_t flag) {
  if (fields.u8(flag) == 0) {
    return std::nullopt;
  }
  auto iv = fields.bytes(flag + 1, kIvSize);
  return Bytes(iv.begin(), iv.end());
}

Bytes import_plain(FeatureContext &context, const Fields &fields) {
  std::uint32_t bits = fields.u32(8);
  if (key_bytes(bits) > kKeyRoom) {
    throw Refusal{st::kBadLength};
  }
  store_key(context, fields.u8(6), fields.u8(7), bits, fields.bytes(12, key_bytes(bits)));
  return {};
}

Bytes import_wrapped(FeatureContext &context, const Fields &fields) {
  std::uint8_t type = fields.u8(6);
  std::uint8_t slot = fields.u8(7);
  std::uint32_t bits = fields.u32(8);
  std::uint8_t mode = fields.u8(89);
  require_slot(type, slot);
  std::size_t w = wrapped_length(mode, key_bytes(bits));
  if (w > kKeyRoom) {
    throw Refusal{st::kBadLength};
  }
  SecretBytes kek = slot_key(context, kKeyTypeSymmetric, fields.u8(84), fields.u32(85));
  SecretBytes key = wrap(mode, kek, iv_at(fields, 90), fields.bytes(12, w), false);
  if (key.size() != key_bytes(bits)) {
    throw Refusal{st::kBadLength};
  }
  store_key(context, type, slot, bits, key.span());
  return {};
}

Bytes export_wrapped(FeatureContext &context, const Fields &fields) {
  std::uint8_t mode = fields.u8(17);
  SecretBytes key = slot_key(context, fields.u8(6), fields.u8(7), fields.u32(8));
  if (wrapped_length(mode, key.size()) > kKeyRoom) {
    throw Refusal{st::kBadLength};
  }
  SecretBytes kek = slot_key(context, kKeyTypeSymmetric, fields.u8(12), fields.u32(13));
  SecretBytes wrapped = wrap(mode, kek, iv_at(fields, 18), key.span(), true);
  Bytes out(kKeyRoom, 0);
  std::copy(wrapped.span().begin(), wrapped.span().end(), out.begin());
  return out;
}

Bytes clear_key(FeatureContext &context, const Fields &fields) {
  std::uint8_t type = fields.u8(6);
  std::uint8_t slot = fields.u8(7);
  require_slot(type, slot);
  clear_key_slot(context.state, type, slot);
  return {};
}

// ---- derivations ---------------------------------------------------------------

// Where a derivation frame has its fields.
struct KdfLayout {
  std::size_t iv_flag;  // 0: the IV follows whenever feedback is not 0
  std::size_t iv;
  KeyFields input;
  std::size_t salt_flag;  // 0: no salt field
  std::size_t info_flag;
  std::size_t info_room;
};

constexpr KdfLayout kKdf = {0, 15, {87, 88, 89, 93, kInputKeyRoom}, 157, 223, 64};
constexpr KdfLayout kExpansion = {15, 16, {88, 89, 90, 94, kInputKeyRoom}, 0, 158, 128};

const char *digest_of(std::uint8_t hash) {
  if (hash >= kDigests.size() || kDigests[hash] == nullptr) {
    throw Refusal{st::kUnknownId};
  }
  return kDigests[hash];
}

// An optional byte string: [flag], the field, then its length byte.
std::span<const std::uint8_t> optional_bytes(const Fields &fields, std::size_t flag,
                                             std::size_t room) {
  std::size_t length = fields.u8(flag + 1 + room);
  if (fields.u8(flag) == 0) {
    return {};
  }
  if (length > room) {
    throw Refusal{st::kBadLength};
  }
  return fields.bytes(flag + 1, length);
}

// The derivation's output length: whole bytes the destination takes.
std::size_t derived_length(std::uint8_t type, std::size_t slot, std::uint32_t bits) {
  require_slot(type, slot);
  if (bits == 0 || bits % 8 != 0 || bits / 8 > kKeyRoom) {
    throw Refusal{st::kBadLength};
  }
  return bits / 8;
}

OSSL_PARAM octets(const char *name, std::span<const std::uint8_t> bytes) {
  // A zero-length string still needs a pointer.
  static const std::uint8_t kNothing = 0;
  return OSSL_PARAM_construct_octet_string(
      name, const_cast<std::uint8_t *>(bytes.empty() ? &kNothing : bytes.data()), bytes.size());
}

SecretBytes run_kdf(const char *name, std::vector<OSSL_PARAM> &params, std::size_t length) {
  params.push_back(OSSL_PARAM_construct_end());
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) {
    throw std::runtime_error(std::string("no ") + name + " in this OpenSSL");
  }
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  Bytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    // What OpenSSL refuses here is a digest it lacks or a key it cannot use.
    throw Refusal{st::kUnknownId};
  }
  SecretBytes key(out);
  OPENSSL_cleanse(out.data(), out.size());
  return key;
}

Bytes sp800_108(FeatureContext &context, const Fields &fields, const KdfLayout &at) {
  std::uint8_t type = fields.u8(6);
  std::uint8_t slot = fields.u8(7);
  std::uint32_t bits = fields.u32(8);
  std::size_t length = derived_length(type, slot, bits);
  std::uint8_t prf = fields.u8(12);
  bool feedback = fields.u8(14) != 0;
  if (prf > kPrfCmac) {
    throw Refusal{st::kUnknownId};
  }
  const char *digest = prf == kPrfCmac ? nullptr : digest_of(fields.u8(13));
  SecretBytes key = select_key(context.state, fields, at.input);
  auto salt = at.salt_flag != 0 ? optional_bytes(fields, at.salt_flag, 64)
                                : std::span<const std::uint8_t>{};
  auto info = optional_bytes(fields, at.info_flag, at.info_room);

  std::string cipher;
  std::vector<OSSL_PARAM> params;
  static char kCounter[] = "counter";
  static char kFeedback[] = "feedback";
  static char kHmac[] = "HMAC";
  static char kCmac[] = "CMAC";
  params.push_back(
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, feedback ? kFeedback : kCounter, 0));
  if (prf == kPrfCmac) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
      throw Refusal{st::kBadLength};
    }
    cipher = "AES-" + std::to_string(key.size() * 8) + "-CBC";
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, kCmac, 0));
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, cipher.data(), 0));
  } else {
    if (key.size() == 0) {
      throw Refusal{st::kBadLength};
    }
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, kHmac, 0));
    params.push_back(
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0));
  }
  static int kOff = 0;
  if (prf == kPrfHmacBare) {
    params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &kOff));
    params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &kOff));
  }
  params.push_back(octets(OSSL_KDF_PARAM_KEY, key.span()));
  if (!salt.empty()) {
    params.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
  }
  if (!info.empty()) {
    params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  }
  bool iv_sent = at.iv_flag == 0 || fields.u8(at.iv_flag) != 0;
  if (feedback && iv_sent) {
    std::size_t iv_length = kBlock;
    if (prf != kPrfCmac) {
      std::unique_ptr<EVP_MD, void (*)(EVP_MD *)> md(EVP_MD_fetch(nullptr, digest, nullptr),
                                                     EVP_MD_free);
      if (!md) {
        throw Refusal{st::kUnknownId};
      }
      iv_length = static_cast<std::size_t>(EVP_MD_get_size(md.get()));
    }
    params.push_back(octets(OSSL_KDF_PARAM_SEED, fields.bytes(at.iv, iv_length)));
  }
  SecretBytes derived = run_kdf("KBKDF", params, length);
  store_key(context, type, slot, bits, derived.span());
  return {};
}

Bytes kdf(FeatureContext &context, const Fields &fields) {
  return sp800_108(context, fields, kKdf);
}

Bytes key_expansion(FeatureContext &context, const Fields &fields) {
  return sp800_108(context, fields, kExpansion);
}

Bytes pbkdf(FeatureContext &context, const Fields &fields) {
  std::uint8_t type = fields.u8(6);
  std::uint8_t slot = fields.u8(7);
  std::uint32_t bits = fields.u32(8);
  std::size_t length = derived_length(type, slot, bits);
  std::uint8_t prf = fields.u8(12);
  if (prf != kPrfHmac && prf != kPrfHmacBare) {
    throw Refusal{st::kUnknownId};
  }
  const char *digest = digest_of(fields.u8(13));
  std::uint32_t iterations = fields.u32(14);
  if (iterations == 0 || iterations > kIterationsMax) {
    throw Refusal{st::kBadValue};
  }
  SecretBytes password = select_key(context.state, fields, {18, 19, 20, 24, kInputKeyRoom});
  auto salt = optional_bytes(fields, 88, 64);
  std::uint64_t iter = iterations;
  // pkcs5 = 1 turns off OpenSSL's lower bounds (salt, iterations, key length).
  static int kNoChecks = 1;
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
      octets(OSSL_KDF_PARAM_PASSWORD, password.span()),
      octets(OSSL_KDF_PARAM_SALT, salt),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &kNoChecks),
  };
  SecretBytes derived = run_kdf("PBKDF2", params, length);
  store_key(context, type, slot, bits, derived.span());
  return {};
}

constexpr EngineCommand kKeyCommands[] = {
    {0, 86, import_plain},
    {1, 109, import_wrapped},
    {2, 37, export_wrapped},
    {3, 14, clear_key},
};

constexpr EngineCommand kKdfCommands[] = {
    {0, 291, kdf},
    {1, 290, key_expansion},
    {2, 156, pbkdf},
};

Reply handle_keys(FeatureContext &context, const Request &request) {
  return dispatch_engine(kKeyCommands, context, request);
}

Reply handle_kdf(FeatureContext &context, const Request &request) {
  return dispatch_engine(kKdfCommands, context, request);
}

}  // namespace

void register_keys_feature(Dispatcher &dispatcher) { dispatcher.add(kFeatureKeys, handle_keys); }

void register_kdf_feature(Dispatcher &dispatcher) { dispatcher.add(kFeatureKdf, handle_kdf); }

}  // namespace hexra::sim
