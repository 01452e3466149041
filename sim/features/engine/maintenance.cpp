// The maintenance engine (feature 0), the DRBG engine (feature 6) and the
// device information (feature 0x16).
//   sub   request (offsets from the frame start)                      total  reply
//   0/0   run-time version                                                8  16
//   0/1   unique identifier: [6] selector                                 9  40
//   0/2   random words: [6] number (0-64)                                 9 264
//   0/3   read OTP: [6..9] u32 length; [10..11] u16 address             14 264
//   0/4   program OTP: [6..9] length; [10..11] address; [12..267] data  270   8
//   0/5   OTP lock state: [6..7] u16 address                             10   9
//   0/6   lock OTP: [6..7] address; [8..11] u32 length; [12] lock kind   15   8
//   0/7   key into OTP: [6] OTP key slot; [7..10] u32 key bits;
//         [11..266] key bytes                                           269   8
//   0/8   zeroize: [6] selector                                           9   8
//   0/9   self-test mask: [6..13] u64 mask                               16   8
//   6/0   instantiate: [6] mechanism; [7..10] u32 strength; [11] option;
//         [12] nonce length; [13..60] nonce; [61] personalisation
//         length; [62..125] personalisation string                      128   8
//   6/1   reseed: [6] option; [7] length; [8..55] additional input       58   8
//   6/2   generate: [6..9] u32 bits; [10] option1; [11] option2; [12]
//         length; [13..60] additional input; [61] option3                64 140
//   6/3   uninstantiate                                                   8   8
//   22/0  device information                                              8  56
// The OTP area (4,096 bytes), its lock states and the unique identifier are
// kept in otp.state and device.state; the DRBG and the self-test mask live in
// memory.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "features/engine/common.h"
#include "features/engine/key_slots.h"
#include "features/features.h"
#include "features/tolk/machine.h"
#include "hex.h"

namespace hexra::sim {

namespace {

using namespace engine;

// Each number is bound in register_maintenance_feature to one command table further down, so a new
// command needs a row in its table as well as a handler.
constexpr std::uint8_t kFeatureMaintenance = 0;
constexpr std::uint8_t kFeatureDrbg = 6;
constexpr std::uint8_t kFeatureDeviceInfo = 0x16;

constexpr const char *kDeviceFile = "device.state";
constexpr const char *kOtpFile = "otp.state";
constexpr std::size_t kUidSize = 32;
constexpr std::size_t kWordsMax = 64;
constexpr std::size_t kOtpSize = 4096;
constexpr std::size_t kOtpMoveMax = 256;
constexpr std::uint8_t kOtpErased = 0xFF;
// Lock states are bit flags: a byte of the area holds 0 when open, 1 when it cannot be programmed,
// 2 when it cannot be read and 3 for both. lock_otp ORs bits in, and any_locked tests for one of
// them.
constexpr std::uint8_t kWriteLocked = 1;
constexpr std::uint8_t kReadLocked = 2;
constexpr std::size_t kOtpKeyBitsMax = 8 * kOtpKeyMax;
constexpr std::size_t kDrbgBitsMax = 1024;
// These rooms are the widths of fixed fields. The nonce starts at [13], so 48 bytes put the
// personalisation length at [61]; changing a room moves the fields behind it and the frame length
// in kDrbg.
constexpr std::size_t kNonceRoom = 48;
constexpr std::size_t kPersonalRoom = 64;
constexpr std::size_t kAdinRoom = 48;
constexpr std::uint32_t kStrengthMax = 256;
constexpr std::uint8_t kPredictionResistance = 0x01;

enum Zeroize : std::uint8_t { kAllKeys = 0, kSymmetricKeys = 1, kEcKeys = 2, kDrbgState = 3 };

// Reads the low byte first: 0x34 at `at` and 0x12 behind it give 0x1234. The shift binds tighter
// than the OR, so no brackets are needed.
std::uint16_t u16(const Fields &fields, std::size_t at) {
  return static_cast<std::uint16_t>(fields.u8(at) | fields.u8(at + 1) << 8);
}

// Writes the low byte first, so 0x01020304 goes out as 04 03 02 01. The caller must have sized
// `out` to hold four bytes from `at`.
void put_u32(Bytes &out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The firmware version major.minor: the TOLK engine's protocol version, which
// the host library's compatibility window checks.
std::uint16_t firmware_version(const FeatureContext &context) {
  return context.device.tolk.protocol;
}

// Both uid, for selector 0, and device_info read the identifier through here, so the four bytes
// that device_info shows are the start of the same 32-byte value.
Bytes unique_id(FeatureContext &context) {
  return persistent_random(context.state, kDeviceFile, "uid", kUidSize);
}

// ---- feature 0 -----------------------------------------------------------------

Bytes runtime_version(FeatureContext &context, const Fields &) {
  Bytes out(8, 0);
  put_u32(out, 0, firmware_version(context));
  put_u32(out, 4, context.device.tolk.tolk_version);
  return out;
}

Bytes uid(FeatureContext &context, const Fields &fields) {
  switch (fields.u8(6)) {
    case 0: return unique_id(context);
    case 1: {
      // Selector 1 answers the SHA-256 of a public key instead of the stored identifier. The
      // digest is 32 bytes, as long as kUidSize, so both selectors fit the same reply length.
      auto point = tolk::engine_for(context.device, context.state).dik().public_key();
      Bytes out(SHA256_DIGEST_LENGTH);
      SHA256(point.data(), point.size(), out.data());
      return out;
    }
    default: throw Refusal{st::kUnknownId};
  }
}

Bytes random_words(FeatureContext &, const Fields &fields) {
  std::size_t words = fields.u8(6);
  if (words > kWordsMax) {
    throw Refusal{st::kBadLength};
  }
  // The reply has a fixed 256 bytes whatever the number asked for. Three words fill the first 12
  // bytes at random and leave 244 zero; zero words skip the generator and answer zeros alone.
  Bytes out(4 * kWordsMax, 0);
  if (words != 0 && RAND_bytes(out.data(), static_cast<int>(4 * words)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return out;
}

// The OTP area and the lock state of each byte.
struct Otp {
  // Both vectors hold kOtpSize bytes and share one index: locks[n] governs data[n]. load_otp
  // checks the sizes, and the code after it indexes without checking again.
  Bytes data;
  Bytes locks;
};

Otp load_otp(const StateStore &store) {
  Otp otp;
  // A value missing from the store stands for a fresh device: data all 0xFF, no byte locked.
  // Nothing is written until a program or lock command saves the area.
  otp.data = read_value(store, kOtpFile, "data").value_or(Bytes(kOtpSize, kOtpErased));
  otp.locks = read_value(store, kOtpFile, "locks").value_or(Bytes(kOtpSize, 0));
  if (otp.data.size() != kOtpSize || otp.locks.size() != kOtpSize) {
    throw std::runtime_error(std::string(kOtpFile) + " is damaged");
  }
  return otp;
}

void save_otp(StateStore &store, const Otp &otp) {
  std::vector<KeyValue> entries = {{"data", to_hex(otp.data)}, {"locks", to_hex(otp.locks)}};
  save_values(store, kOtpFile, entries);
}

// A range of the area: at most `most` bytes from the address, inside the area.
std::pair<std::size_t, std::size_t> otp_range(std::size_t address, std::uint32_t length,
                                              std::size_t most) {
  // The length is held to `most` before it is added, so the sum cannot wrap. Address 4000 with
  // length 96 ends at 4096 and passes, while length 97 is refused. A zero length passes even at
  // address 4096, and the loops and copies behind it then do nothing.
  if (length > most || address + length > kOtpSize) {
    throw Refusal{st::kBadLength};
  }
  return {address, length};
}

// One byte with the asked-for bit is enough to lock the whole range, so callers refuse a request
// that only touches a locked byte. An empty range is never locked.
bool any_locked(const Otp &otp, std::size_t from, std::size_t length, std::uint8_t kind) {
  return std::any_of(otp.locks.begin() + static_cast<std::ptrdiff_t>(from),
                     otp.locks.begin() + static_cast<std::ptrdiff_t>(from + length),
                     [&](std::uint8_t lock) { return (lock & kind) != 0; });
}

Bytes read_otp(FeatureContext &context, const Fields &fields) {
  auto [from, length] = otp_range(u16(fields, 10), fields.u32(6), kOtpMoveMax);
  Otp otp = load_otp(context.state);
  if (any_locked(otp, from, length, kReadLocked)) {
    throw Refusal{st::kOtpLocked};
  }
  // Bytes past the requested length stay zero. The reply does not echo the length, so the host has
  // to remember how much it asked for; an erased byte inside the range reads as 0xFF instead.
  Bytes out(kOtpMoveMax, 0);
  std::copy_n(otp.data.begin() + static_cast<std::ptrdiff_t>(from), length, out.begin());
  return out;
}

Bytes program_otp(FeatureContext &context, const Fields &fields) {
  auto [from, length] = otp_range(u16(fields, 10), fields.u32(6), kOtpMoveMax);
  Otp otp = load_otp(context.state);
  if (any_locked(otp, from, length, kWriteLocked)) {
    throw Refusal{st::kOtpLocked};
  }
  auto data = fields.bytes(12, length);
  // The whole range is checked before a byte is stored, so a refused request changes nothing. With
  // 0xF0 stored, 0x30 passes because 0x30 & 0x0F is 0, while 0x31 would set bit 0 again and is
  // refused. Sending the stored bytes once more passes.
  for (std::size_t i = 0; i < length; ++i) {
    // Programming clears bits; a bit cleared before cannot come back.
    if ((data[i] & ~otp.data[from + i]) != 0) {
      throw Refusal{st::kOtpProgrammed};
    }
  }
  std::copy(data.begin(), data.end(), otp.data.begin() + static_cast<std::ptrdiff_t>(from));
  save_otp(context.state, otp);
  return {};
}

Bytes otp_lock_state(FeatureContext &context, const Fields &fields) {
  std::size_t address = u16(fields, 6);
  // A single byte is addressed here, so 4096 itself is out of range, unlike the empty range that
  // otp_range lets through.
  if (address >= kOtpSize) {
    throw Refusal{st::kBadLength};
  }
  return {load_otp(context.state).locks[address]};
}

Bytes lock_otp(FeatureContext &context, const Fields &fields) {
  std::uint8_t kind = fields.u8(12);
  if (kind == 0 || kind > (kWriteLocked | kReadLocked)) {
    throw Refusal{st::kUnknownId};
  }
  // The address comes before the length in this frame, the reverse of the read and program frames.
  // The limit is the whole area, so one command can lock all 4,096 bytes.
  auto [from, length] = otp_range(u16(fields, 6), fields.u32(8), kOtpSize);
  Otp otp = load_otp(context.state);
  for (std::size_t i = from; i < from + length; ++i) {
    // Locks only accumulate: write-locking a byte that is read-locked gives 1 | 2 = 3, and
    // repeating a lock changes nothing. No command in this table takes a bit away.
    otp.locks[i] |= kind;
  }
  save_otp(context.state, otp);
  return {};
}

Bytes key_to_otp(FeatureContext &context, const Fields &fields) {
  std::uint8_t slot = fields.u8(6);
  std::uint32_t bits = fields.u32(7);
  if (slot >= kOtpKeySlots) {
    throw Refusal{st::kUnknownId};
  }
  if (bits == 0 || bits > kOtpKeyBitsMax) {
    throw Refusal{st::kBadLength};
  }
  // An OTP key slot is written once. An occupied slot is refused even when the same key is sent
  // again, and the check has to come before the write below.
  if (otp_key_present(context.state, slot)) {
    throw Refusal{st::kOtpProgrammed};
  }
  // Bits are rounded up to whole bytes: 128 bits take 16 bytes, 129 take 17. Zero and oversized
  // counts were refused above, so the field read is neither empty nor longer than a key slot.
  write_otp_key(context.state, slot, fields.bytes(11, (bits + 7) / 8));
  return {};
}

// The DRBG of a device.
struct RandFree {
  void operator()(EVP_RAND_CTX *ctx) const { EVP_RAND_CTX_free(ctx); }
};

struct Drbg {
  // A null context means "not instantiated"; instance() turns that into a refusal. The unique_ptr
  // frees the context through RandFree on reset, on replacement and when the device state goes
  // away.
  std::unique_ptr<EVP_RAND_CTX, RandFree> ctx;
  std::uint64_t post_mask = 0;
};

// Returns a reference to state kept per device, so what one command changes here is seen by the
// next command of the same device.
Drbg &drbg_of(const FeatureContext &context) { return device_local<Drbg>(context.state); }

Bytes zeroize(FeatureContext &context, const Fields &fields) {
  static constexpr std::uint8_t kAll[] = {kKeyTypeSymmetric, kKeyTypeEphemeral, kKeyTypeStatic};
  static constexpr std::uint8_t kSymmetric[] = {kKeyTypeSymmetric};
  static constexpr std::uint8_t kEc[] = {kKeyTypeEphemeral, kKeyTypeStatic};
  switch (fields.u8(6)) {
    // Clearing all keys leaves the DRBG running; selector 3 is needed to drop it, with the same
    // effect as drbg_uninstantiate. Only this selector passes true to clear_key_slots.
    case kAllKeys: clear_key_slots(context.state, kAll, true); break;
    case kSymmetricKeys: clear_key_slots(context.state, kSymmetric, false); break;
    case kEcKeys: clear_key_slots(context.state, kEc, false); break;
    case kDrbgState: drbg_of(context).ctx.reset(); break;
    default: throw Refusal{st::kUnknownId};
  }
  return {};
}

Bytes post_mask(FeatureContext &context, const Fields &fields) {
  drbg_of(context).post_mask = fields.u64(6);
  return {};
}

// ---- feature 6 -----------------------------------------------------------------

struct RandAlgFree {
  void operator()(EVP_RAND *rand) const { EVP_RAND_free(rand); }
};

// A length byte and the bytes behind it, at most `room`.
std::span<const std::uint8_t> counted(const Fields &fields, std::size_t at, std::size_t room) {
  // The count comes from one byte but is held to the field's room, so the view cannot run into the
  // next field. With 16 at [12], the nonce is the bytes [13..28]. A zero length gives an empty
  // view.
  std::size_t length = fields.u8(at);
  if (length > room) {
    throw Refusal{st::kBadLength};
  }
  return fields.bytes(at + 1, length);
}

EVP_RAND_CTX *instance(FeatureContext &context) {
  EVP_RAND_CTX *ctx = drbg_of(context).ctx.get();
  if (ctx == nullptr) {
    throw Refusal{st::kNotInstantiated};
  }
  return ctx;
}

Bytes drbg_instantiate(FeatureContext &context, const Fields &fields) {
  Drbg &drbg = drbg_of(context);
  // The old instance goes before the new request is checked, so a refused or failed instantiate
  // leaves the device without a DRBG, and reseed and generate are refused until one succeeds.
  drbg.ctx.reset();
  std::uint8_t mechanism = fields.u8(6);
  std::uint32_t strength = fields.u32(7);
  bool prediction_resistance = (fields.u8(11) & kPredictionResistance) != 0;
  auto nonce = counted(fields, 12, kNonceRoom);
  auto personal = counted(fields, 61, kPersonalRoom);
  if (strength > kStrengthMax) {
    throw Refusal{st::kBadValue};
  }
  // These are writable arrays because the OSSL_PARAM constructors take non-const pointers, and
  // OpenSSL reads through those pointers when the parameters are set. A size of 0 below tells the
  // constructor to measure the string itself.
  static char kCtr[] = "CTR-DRBG", kHash[] = "HASH-DRBG", kHmac[] = "HMAC-DRBG";
  static char kAes[] = "AES-256-CTR", kSha256[] = "SHA256", kHmacName[] = "HMAC";
  static int kUseDf = 1;
  const char *name = nullptr;
  // The array has a fixed three entries and must contain an end marker. The hash mechanism has one
  // real parameter and fills the remaining two places with end markers.
  std::array<OSSL_PARAM, 3> params{};
  switch (mechanism) {
    case 0:
      name = kCtr;
      params = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, kAes, 0),
                OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &kUseDf),
                OSSL_PARAM_construct_end()};
      break;
    case 1:
      name = kHash;
      params = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, kSha256, 0),
                OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
      break;
    case 2:
      name = kHmac;
      params = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, kHmacName, 0),
                OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, kSha256, 0),
                OSSL_PARAM_construct_end()};
      break;
    default: throw Refusal{st::kUnknownId};
  }
  std::unique_ptr<EVP_RAND, RandAlgFree> rand(EVP_RAND_fetch(nullptr, name, nullptr));
  if (!rand) {
    throw std::runtime_error(std::string("no ") + name + " in this OpenSSL");
  }
  // The context takes its own reference to the algorithm, so `rand` may be freed at the end of
  // this function. The null parent makes the DRBG draw on the system's entropy rather than on
  // another DRBG.
  std::unique_ptr<EVP_RAND_CTX, RandFree> ctx(EVP_RAND_CTX_new(rand.get(), nullptr));
  // The nonce goes in ahead of the personalisation string; the DRBG takes its
  // entropy and its own nonce from the system.
  Bytes input(nonce.begin(), nonce.end());
  input.insert(input.end(), personal.begin(), personal.end());
  SecretBytes personalisation(input);
  // The joined bytes are wiped once SecretBytes has been made from them, so the plain vector does
  // not leave them behind in freed memory.
  OPENSSL_cleanse(input.data(), input.size());
  // The parameters must be set before instantiation, since the DRBG has no cipher, digest or MAC
  // until then. A failure here is an exception and not a Refusal: the request was well formed and
  // the library could not serve it.
  if (!ctx || EVP_RAND_CTX_set_params(ctx.get(), params.data()) != 1 ||
      EVP_RAND_instantiate(ctx.get(), strength, prediction_resistance ? 1 : 0,
                           personalisation.span().data(), personalisation.size(), nullptr) != 1) {
    throw std::runtime_error(std::string(name) + " cannot instantiate");
  }
  // Only a context that instantiated successfully is stored, so a context returned by instance()
  // has been through this point.
  drbg.ctx = std::move(ctx);
  return {};
}

Bytes drbg_reseed(FeatureContext &context, const Fields &fields) {
  // The instance is looked up before the length is checked, so a device without a DRBG answers
  // kNotInstantiated even when the additional input is too long. The same order holds in
  // drbg_generate.
  EVP_RAND_CTX *ctx = instance(context);
  auto adin = counted(fields, 7, kAdinRoom);
  if (EVP_RAND_reseed(ctx, (fields.u8(6) & kPredictionResistance) != 0 ? 1 : 0, nullptr, 0,
                      adin.data(), adin.size()) != 1) {
    throw std::runtime_error("DRBG reseed failed");
  }
  return {};
}

Bytes drbg_generate(FeatureContext &context, const Fields &fields) {
  EVP_RAND_CTX *ctx = instance(context);
  std::uint32_t bits = fields.u32(6);
  if (bits > kDrbgBitsMax) {
    throw Refusal{st::kBadLength};
  }
  auto adin = counted(fields, 12, kAdinRoom);
  // The reply is the bit count and 128 bytes of room, 132 bytes in all. Unused room stays zero,
  // and a request for zero bits returns that without running the DRBG.
  Bytes out(4 + kDrbgBitsMax / 8, 0);
  put_u32(out, 0, bits);
  std::size_t bytes = (bits + 7) / 8;
  if (bytes != 0) {
    if (EVP_RAND_generate(ctx, out.data() + 4, bytes, 0,
                          (fields.u8(10) & kPredictionResistance) != 0 ? 1 : 0, adin.data(),
                          adin.size()) != 1) {
      throw std::runtime_error("DRBG generate failed");
    }
    // Bits beyond those asked for are zero.
    if (bits % 8 != 0) {
      // The bits kept are the high ones of the last byte. For 12 bits, two bytes are generated, 12
      // % 8 is 4, and the mask 0xFF << 4 cut to a byte is 0xF0.
      out[4 + bytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
    }
  }
  return out;
}

Bytes drbg_uninstantiate(FeatureContext &context, const Fields &) {
  drbg_of(context).ctx.reset();
  return {};
}

// ---- feature 0x16 --------------------------------------------------------------

constexpr std::uint32_t kProductCode = 0x48534D01;  // "HSM", model 1
constexpr char kModel[] = "Hexra HSM (simulated)";
constexpr std::size_t kModelRoom = 32;

Bytes device_info(FeatureContext &context, const Fields &) {
  Bytes out(48, 0);
  put_u32(out, 0, kProductCode);
  // The terminating zero is not copied. The model has a 32-byte field from offset 4, already zero,
  // and the firmware version follows at offset 36, so a longer model name must still fit that
  // room.
  std::memcpy(out.data() + 4, kModel, sizeof kModel - 1);
  std::uint16_t firmware = firmware_version(context);
  out[4 + kModelRoom] = static_cast<std::uint8_t>(firmware);
  out[5 + kModelRoom] = static_cast<std::uint8_t>(firmware >> 8);
  put_u32(out, 38, context.device.tolk.tolk_version);
  out[42] = static_cast<std::uint8_t>(context.device.release);
  out[43] = static_cast<std::uint8_t>(context.device.release >> 8);
  Bytes id = unique_id(context);
  std::copy_n(id.begin(), 4, out.begin() + 44);
  return out;
}

// A row holds the sub-command, the total request length and the handler. The length counts the 8
// bytes of framing, so {3, 14, read_otp} means six bytes of arguments.
constexpr EngineCommand kMaintenance[] = {
    {0, 8, runtime_version}, {1, 9, uid},           {2, 9, random_words},
    {3, 14, read_otp},       {4, 270, program_otp}, {5, 10, otp_lock_state},
    {6, 15, lock_otp},       {7, 269, key_to_otp},  {8, 9, zeroize},
    {9, 16, post_mask},
};

constexpr EngineCommand kDrbg[] = {
    {0, 128, drbg_instantiate},
    {1, 58, drbg_reseed},
    {2, 64, drbg_generate},
    {3, 8, drbg_uninstantiate},
};

constexpr EngineCommand kDeviceInfo[] = {
    {0, 8, device_info},
};

Reply handle_maintenance(FeatureContext &context, const Request &request) {
  return dispatch_engine(kMaintenance, context, request);
}

Reply handle_drbg(FeatureContext &context, const Request &request) {
  return dispatch_engine(kDrbg, context, request);
}

Reply handle_device_info(FeatureContext &context, const Request &request) {
  return dispatch_engine(kDeviceInfo, context, request);
}

}  // namespace

void register_maintenance_feature(Dispatcher &dispatcher) {
  dispatcher.add(kFeatureMaintenance, handle_maintenance);
  dispatcher.add(kFeatureDrbg, handle_drbg);
  dispatcher.add(kFeatureDeviceInfo, handle_device_info);
}

}  // namespace hexra::sim
