// Raw engine frames for the simulator tests: a frame is built from its layout
// (feature, sub-command, total length, fields at offsets from the frame
// start), sent through libhexra's frame functions, and the reply's status,
// output count and bytes and tag are read back.
#pragma once

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hexra/link.h"

namespace hexra::sim_test {

using Bytes = std::vector<std::uint8_t>;

// Device statuses of the engines and the simulator's frame statuses.
constexpr int kNoStream = 0xE0;
constexpr int kUnknownId = 0xE1;
constexpr int kBadLength = 0xE2;
constexpr int kEmptySlot = 0xE3;
constexpr int kBadTag = 0xE4;
constexpr int kBadPadding = 0xE5;
constexpr int kOutOfOrder = 0xE6;
constexpr int kVerifyFailed = 0xE7;
constexpr int kBadValue = 0xE8;
constexpr int kOtpLocked = 0xE9;
constexpr int kOtpProgrammed = 0xEA;
constexpr int kNotInstantiated = 0xEB;
constexpr int kUnknownSub = 0xF3;
constexpr int kBadPayload = 0xF4;

// ---- frames -------------------------------------------------------------------

struct Field {
  std::size_t offset;  // from the start of the frame
  Bytes bytes;
};

struct Frame {
  std::uint8_t feature;
  std::uint8_t sub;
  std::uint32_t total;
  std::vector<Field> fields;
  std::uint16_t reply = 8;
  std::size_t room = 0;    // output bytes the reply has room for, from [7]
  std::size_t tag_at = 0;  // where the reply carries a 16-byte tag (0: none)
};

struct Answer {
  int status = -1;
  Bytes output;
  Bytes tag;
  Bytes reply;  // the whole reply frame when the status is 0
};

inline Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes u64(std::uint64_t v) {
  Bytes out = u32(static_cast<std::uint32_t>(v));
  Bytes high = u32(static_cast<std::uint32_t>(v >> 32));
  out.insert(out.end(), high.begin(), high.end());
  return out;
}

inline std::string hex(const Bytes &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

inline Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n != 0) RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

inline Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes slice(const Bytes &bytes, std::size_t at, std::size_t n) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Bytes a frame does not set hold whatever the shared buffer held before.
inline Answer send(const Frame &frame) {
  std::uint8_t *f = cmd_buf_ptr_get();
  std::memset(f, 0xA5, HEXRA_FRAME_BUF_SIZE);
  cmd_header_init(f, frame.total, HEXRA_FRAME_CMD_CODE, frame.feature, frame.sub);
  for (const Field &field : frame.fields) {
    if (!field.bytes.empty()) std::memcpy(f + field.offset, field.bytes.data(), field.bytes.size());
  }
  cmd_crc_calc(f);
  Answer answer;
  answer.status = static_cast<int>(cmd_execution(f, frame.reply));
  if (answer.status == 0) answer.reply.assign(f, f + frame.reply);
  if (answer.status == 0 && frame.room != 0) {
    EXPECT_EQ(f[0] | f[1] << 8, frame.reply);
    std::size_t count = std::min<std::size_t>(f[6], frame.room);
    EXPECT_LE(f[6], frame.room);
    answer.output.assign(f + 7, f + 7 + count);
    if (frame.tag_at != 0) answer.tag.assign(f + frame.tag_at, f + frame.tag_at + 16);
  }
  return answer;
}

// A key selection: key type 0 with the key bytes, or a slot of key type 1.
struct Key {
  std::uint8_t type = 0;
  std::uint8_t slot = 0;
  std::uint32_t bits = 0;
  Bytes bytes;
};

inline Key in_frame(const Bytes &key) {
  return {0, 0, static_cast<std::uint32_t>(key.size() * 8), key};
}
inline Key in_slot(std::uint8_t slot, std::uint32_t bits) { return {1, slot, bits, {}}; }

}  // namespace hexra::sim_test
