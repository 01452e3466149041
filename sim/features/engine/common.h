// Pieces shared by the crypto engines of command 0xEF: the device statuses
// they refuse with, sub-command tables with fixed frame lengths, fields read
// at frame offsets, the key selection of keyed engines and per-device engine
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "dispatch.h"
#include "state_store.h"

namespace hexra::sim::engine {

// The device's own error codes, sent as the frame status of an empty 8-byte
// reply. They stay below the simulator's 0xF0.. statuses.
namespace st {
// update or final without a running stream of its family
inline constexpr std::uint8_t kNoStream = 0xE0;
// hash id, cipher id or key type the device lacks; a slot number out of range
inline constexpr std::uint8_t kUnknownId = 0xE1;
// update count above the block; key bits that do not fit the field, cipher or slot key
inline constexpr std::uint8_t kBadLength = 0xE2;
// the key slot named holds no key
inline constexpr std::uint8_t kEmptySlot = 0xE3;
// an authenticated decryption whose tag does not verify
inline constexpr std::uint8_t kBadTag = 0xE4;
// a padded CBC decryption whose last block does not end in a valid padding
inline constexpr std::uint8_t kBadPadding = 0xE5;
// a frame the running stream cannot take now: another direction, associated
// data after the payload, data beyond or short of the announced lengths
inline constexpr std::uint8_t kOutOfOrder = 0xE6;
// an ECDSA or RSA signature that does not verify
inline constexpr std::uint8_t kVerifyFailed = 0xE7;
// an operand outside its range: a private scalar not in [1, n-1], a point not
// on the curve, an RSA operand not below the modulus, an iteration count or
// strength the device does not take
inline constexpr std::uint8_t kBadValue = 0xE8;
// an OTP read of read-locked bytes or a program of write-locked bytes
inline constexpr std::uint8_t kOtpLocked = 0xE9;
// an OTP program that would set a cleared bit, or an OTP key slot written before
inline constexpr std::uint8_t kOtpProgrammed = 0xEA;
// a DRBG reseed or generate without an instantiated DRBG
inline constexpr std::uint8_t kNotInstantiated = 0xEB;
// a PKCS#11 request whose 256-byte tag is not this build's word followed by zeros
inline constexpr std::uint8_t kWrongRequestTag = 0xEC;
}  // namespace st

// Thrown by an engine command to answer with this status and nothing else.
struct Refusal {
  std::uint8_t status;
};

// The fields of a request, read at offsets from the start of its frame (the
// payload begins at offset 6). The command table guarantees the frame's length.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> payload) : payload_(payload) {}
  std::uint8_t u8(std::size_t offset) const;
  std::uint32_t u32(std::size_t offset) const;  // little-endian
  std::uint64_t u64(std::size_t offset) const;  // little-endian
  std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t count) const;
  // The frame's total length.
  std::size_t total() const { return payload_.size() + kFrameMinSize; }

 private:
  std::span<const std::uint8_t> payload_;
};

// What a command returns: the reply payload (empty for an 8-byte reply).
using EngineRun = Bytes (*)(FeatureContext &context, const Fields &fields);

struct EngineCommand {
  std::uint8_t sub;
  std::size_t total;  // the one frame length the sub-command comes with; 0: the command checks it
  EngineRun run;
};

inline constexpr std::size_t kAnyLength = 0;

// Runs the sub-command of the request: an unknown one gets the simulator's
// 0xF3, a frame of another length 0xF4 (a command of kAnyLength checks the
// length itself), a Refusal its status.
Reply dispatch_engine(std::span<const EngineCommand> table, FeatureContext &context,
                      const Request &request);

// The 65-byte payload of a final reply: [6] result length, [7..70] result.
Bytes result_reply(std::span<const std::uint8_t> result);

// The payload of a cipher reply: [6] output count, `room` bytes of output
// (zero-padded), then `tag_room` bytes of tag (zero-padded) when tag_room is
// not 0.
Bytes output_reply(std::span<const std::uint8_t> output, std::size_t room,
                   std::span<const std::uint8_t> tag = {}, std::size_t tag_room = 0);

// Key bytes that are wiped when they go.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the bytes over, so that no copy is left behind unwiped.
  explicit SecretBytes(Bytes &&bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;
  SecretBytes(SecretBytes &&other) noexcept = default;
  SecretBytes &operator=(SecretBytes &&other) noexcept = default;
  ~SecretBytes();
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// Where a frame carries its key selection: key type, slot (key types held by
// the device), u32 key bits, and the key bytes of key type 0 with the room the
// frame has for them.
struct KeyFields {
  std::size_t type;
  std::size_t slot;
  std::size_t bits;
  std::size_t bytes;
  std::size_t room;
};

// The key selection of HMAC and CMAC inits: [7] key type, [8] slot, [9..12]
// key bits, key bytes from [13].
inline constexpr KeyFields mac_key_fields(std::size_t room) { return {7, 8, 9, 13, room}; }

// The key a frame selects. Key type 0 takes bits / 8 bytes from the frame; key
// type 1 the symmetric key in slot 0-15, whose length must be the key bits.
// Refuses key bits that are not a multiple of 8 or too long for the field,
// or that differ from the slot's key (kBadLength), other key types and slots
// (kUnknownId) and an empty slot (kEmptySlot).
SecretBytes select_key(const StateStore &store, const Fields &fields, const KeyFields &at);

// The key held in (type, slot), a slot the device has: kEmptySlot when it is
// empty, kBadLength when its length in bits is not `bits`.
SecretBytes held_key(const StateStore &store, std::uint8_t type, std::size_t slot,
                     std::uint32_t bits);

// State of type T for the device whose state lives in `store`: made on first
// use and kept while the simulator runs (never written to disk).
template <class T>
T &device_local(const StateStore &store) {
  static std::map<std::string, std::unique_ptr<T>> by_device;
  auto &slot = by_device[store.dir()];
  if (!slot) {
    slot = std::make_unique<T>();
  }
  return *slot;
}

// OpenSSL objects.
struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct MacCtxFree {
  void operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A MAC context of the algorithm ("HMAC", "CMAC") keyed with key; `param` and
// `value` name its digest or cipher (OSSL_MAC_PARAM_DIGEST, ..._CIPHER).
MacCtx start_mac(const char *algorithm, const char *param, const char *value,
                 std::span<const std::uint8_t> key);
void feed_mac(EVP_MAC_CTX *ctx, std::span<const std::uint8_t> data);
Bytes finish_mac(EVP_MAC_CTX *ctx);

}  // namespace hexra::sim::engine
