// Engine request and reply layouts: one entry per sub-command, with its
// feature code, total length, reply length and payload offsets counted from
// the start of the frame. Every engine frame is sent at its fixed length.
#pragma once

#include <cstdint>

namespace hexra::engine {

inline constexpr std::uint32_t kEngineCommand = 0xEF;
inline constexpr std::uint32_t kCrcSize = 2;

struct Frame {
  std::uint8_t feature;
  std::uint8_t sub;
  std::uint16_t total;  // header length field: header, payload and CRC
  std::uint16_t reply;  // reply bytes read back
};

// An init naming the hash by identifier.
struct HashInitFrame {
  Frame frame;
  std::uint16_t hash_id;  // u8
};

// An update carrying one block (or the final partial one).
struct DataFrame {
  Frame frame;
  std::uint16_t count;  // u32, number of data bytes that count
  std::uint16_t data;
  std::uint16_t room;  // data bytes the frame has space for
};

// An init with an algorithm identifier and a key selection.
struct KeyedInitFrame {
  Frame frame;
  std::uint16_t algo_id;   // u8, hash or cipher identifier
  std::uint16_t key_type;  // u8
  std::uint16_t slot;      // u8, key type not 0
  std::uint16_t key_bits;  // u32
  std::uint16_t key;       // key bytes, key type 0
  std::uint16_t key_room;  // bytes of key the frame has space for
};

// The reply of every final: a length and up to `max` result bytes.
struct ResultReply {
  std::uint16_t length;  // u8
  std::uint16_t bytes;
  std::uint16_t max;
};

// Feature 2: hash and HMAC.
inline constexpr HashInitFrame kHashInit{{2, 0, 9, 8}, 6};
inline constexpr DataFrame kHashUpdate{{2, 1, 140, 8}, 6, 10, 128};
inline constexpr Frame kHashFinal{2, 2, 8, 73};
inline constexpr KeyedInitFrame kHmacInit{{2, 3, 175, 8}, 6, 7, 8, 9, 13, 160};
inline constexpr DataFrame kHmacUpdate{{2, 4, 140, 8}, 6, 10, 128};
inline constexpr Frame kHmacFinal{2, 5, 140, 73};  // the update frame's length, nothing set

// Feature 3: CMAC.
inline constexpr KeyedInitFrame kCmacInit{{3, 0, 79, 8}, 6, 7, 8, 9, 13, 64};
inline constexpr DataFrame kCmacUpdate{{3, 1, 28, 8}, 6, 10, 16};
inline constexpr Frame kCmacFinal{3, 2, 28, 73};  // the update frame's length, nothing set

inline constexpr ResultReply kFinalReply{6, 7, 64};

// Fields end where the CRC starts.
constexpr bool fills_frame(const DataFrame &f) {
  return f.data + f.room + kCrcSize == f.frame.total;
}
constexpr bool fills_frame(const KeyedInitFrame &f) {
  return f.key + f.key_room + kCrcSize == f.frame.total;
}
static_assert(fills_frame(kHashUpdate) && fills_frame(kHmacUpdate) && fills_frame(kCmacUpdate));
static_assert(fills_frame(kHmacInit) && fills_frame(kCmacInit));
static_assert(kFinalReply.bytes + kFinalReply.max + kCrcSize == kHashFinal.reply);

}  // namespace hexra::engine
