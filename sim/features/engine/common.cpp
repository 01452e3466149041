/*
 * Takes an engine request from its command table to its reply payload. dispatch_engine checks the
 * frame length, then hands the payload to a command as Fields, whose reads rely on that check.
 * Commands pick their key with select_key, drive a MAC through start_mac, feed_mac and finish_mac,
 * and pack the answer with result_reply or output_reply. A Refusal thrown anywhere below the
 * dispatcher becomes the reply's status.
 */
#include "features/engine/common.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "features/engine/key_slots.h"
#include "sim_status.h"

namespace hexra::sim::engine {

namespace {

// Shared by result_reply and finish_mac, so a finished MAC always fits its reply.
constexpr std::size_t kResultMax = 64;
constexpr std::uint8_t kKeyTypeInFrame = 0;

struct MacFree {
  void operator()(EVP_MAC *mac) const { EVP_MAC_free(mac); }
};

}  // namespace

// Offsets count from the frame start, so one below the header size would wrap around. Neither this
// read nor bytes() checks bounds.
std::uint8_t Fields::u8(std::size_t offset) const { return payload_[offset - kFrameHeaderSize]; }

std::uint32_t Fields::u32(std::size_t offset) const {
  std::span<const std::uint8_t> b = bytes(offset, 4);
  // Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit. Bytes 10 01
  // 00 00 (hex) read as 272.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t Fields::u64(std::size_t offset) const {
  return static_cast<std::uint64_t>(u32(offset)) | static_cast<std::uint64_t>(u32(offset + 4))
                                                       << 32;
}

std::span<const std::uint8_t> Fields::bytes(std::size_t offset, std::size_t count) const {
  return payload_.subspan(offset - kFrameHeaderSize, count);
}

Reply dispatch_engine(std::span<const EngineCommand> table, FeatureContext &context,
                      const Request &request) {
  for (const EngineCommand &command : table) {
    if (command.sub != request.sub) {
      continue;
    }
    if (command.total != kAnyLength && request.payload.size() + kFrameMinSize != command.total) {
      return {status::kBadPayload, {}};
    }
    try {
      return {status::kOk, command.run(context, Fields(request.payload))};
    } catch (const Refusal &refusal) {
      return {refusal.status, {}};
    }
  }
  return {status::kUnknownSubCommand, {}};
}

Bytes result_reply(std::span<const std::uint8_t> result) {
  if (result.size() > kResultMax) {
    throw std::logic_error("result longer than the reply holds");
  }
  // The size is fixed whatever the result: a 16-byte MAC gives 16, the MAC, then 48 zeros.
  Bytes payload(1 + kResultMax, 0);
  payload[0] = static_cast<std::uint8_t>(result.size());
  std::copy(result.begin(), result.end(), payload.begin() + 1);
  return payload;
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimized
// away.
SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Bytes output_reply(std::span<const std::uint8_t> output, std::size_t room,
                   std::span<const std::uint8_t> tag, std::size_t tag_room) {
  if (output.size() > room || tag.size() > tag_room) {
    throw std::logic_error("output longer than the reply holds");
  }
  Bytes payload(1 + room + tag_room, 0);
  payload[0] = static_cast<std::uint8_t>(output.size());
  std::copy(output.begin(), output.end(), payload.begin() + 1);
  // The tag's place depends on the room, not on the output's length: with room 64 it starts at
  // payload index 65, frame offset 71. The count byte leaves the tag out.
  std::copy(tag.begin(), tag.end(), payload.begin() + 1 + static_cast<std::ptrdiff_t>(room));
  return payload;
}

SecretBytes select_key(const StateStore &store, const Fields &fields, const KeyFields &at) {
  std::uint8_t type = fields.u8(at.type);
  std::uint32_t bits = fields.u32(at.bits);
  if (type == kKeyTypeInFrame) {
    // With room 64, 256 bits select 32 bytes, 260 fail the multiple-of-8 test and 520 exceed the
    // room. Zero bits pass and give an empty key, so a cipher needing a fixed size must check it.
    if (bits % 8 != 0 || bits / 8 > at.room) {
      throw Refusal{st::kBadLength};
    }
    return SecretBytes(fields.bytes(at.bytes, bits / 8));
  }
  std::uint8_t slot = fields.u8(at.slot);
  // The slot is checked here because held_key expects one that exists.
  if (type != kKeyTypeSymmetric || !key_slot_exists(type, slot)) {
    throw Refusal{st::kUnknownId};
  }
  return held_key(store, type, slot, bits);
}

SecretBytes held_key(const StateStore &store, std::uint8_t type, std::size_t slot,
                     std::uint32_t bits) {
  std::optional<Bytes> key = read_key_slot(store, type, slot);
  if (!key) {
    throw Refusal{st::kEmptySlot};
  }
  // This copies the key, so the buffer it was read into is wiped separately, and before the length
  // check can throw.
  SecretBytes secret(*key);
  OPENSSL_cleanse(key->data(), key->size());
  // Compared in bits, so 129 does not pass for a 16-byte key.
  if (bits != secret.size() * 8) {
    throw Refusal{st::kBadLength};
  }
  return secret;
}

MacCtx start_mac(const char *algorithm, const char *param, const char *value,
                 std::span<const std::uint8_t> key) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, algorithm, nullptr));
  if (!mac) {
    throw std::runtime_error(std::string("no ") + algorithm + " in this OpenSSL");
  }
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(param, const_cast<char *>(value), 0),
      OSSL_PARAM_construct_end(),
  };
  // A zero-length key still needs a pointer, or OpenSSL looks for an old key.
  static const std::uint8_t kNoKey = 0;
  if (!ctx ||
      EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    throw std::runtime_error(std::string(algorithm) + " with " + value + " cannot start");
  }
  return ctx;
}

void feed_mac(EVP_MAC_CTX *ctx, std::span<const std::uint8_t> data) {
  if (EVP_MAC_update(ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("MAC update failed");
  }
}

Bytes finish_mac(EVP_MAC_CTX *ctx) {
  // The context must already be initialized, since its MAC size sets the buffer. A size of 0 or
  // above 64 is rejected before the final call.
  Bytes out(EVP_MAC_CTX_get_mac_size(ctx));
  std::size_t length = 0;
  if (out.empty() || out.size() > kResultMax ||
      EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1) {
    throw std::runtime_error("MAC final failed");
  }
  out.resize(length);
  return out;
}

}  // namespace hexra::sim::engine
