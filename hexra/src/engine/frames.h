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

// Where a frame carries a key selection.
struct KeyFields {
  std::uint16_t type;   // u8
  std::uint16_t slot;   // u8, key type not 0
  std::uint16_t bits;   // u32
  std::uint16_t bytes;  // key bytes, key type 0
  std::uint16_t room;   // bytes of key the frame has space for
};

// An init with an algorithm identifier and a key selection.
struct KeyedInitFrame {
  Frame frame;
  std::uint16_t algo_id;  // u8, hash or cipher identifier
  KeyFields key;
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
inline constexpr KeyedInitFrame kHmacInit{{2, 3, 175, 8}, 6, {7, 8, 9, 13, 160}};
inline constexpr DataFrame kHmacUpdate{{2, 4, 140, 8}, 6, 10, 128};
inline constexpr Frame kHmacFinal{2, 5, 140, 73};  // the update frame's length, nothing set

// Feature 3: CMAC.
inline constexpr KeyedInitFrame kCmacInit{{3, 0, 79, 8}, 6, {7, 8, 9, 13, 64}};
inline constexpr DataFrame kCmacUpdate{{3, 1, 28, 8}, 6, 10, 16};
inline constexpr Frame kCmacFinal{3, 2, 28, 73};  // the update frame's length, nothing set

inline constexpr ResultReply kFinalReply{6, 7, 64};

// Fields end where the CRC starts.
constexpr bool fills_frame(const DataFrame &f) {
  return f.data + f.room + kCrcSize == f.frame.total;
}
constexpr bool fills_frame(const KeyedInitFrame &f) {
  return f.key.bytes + f.key.room + kCrcSize == f.frame.total;
}
static_assert(fills_frame(kHashUpdate) && fills_frame(kHmacUpdate) && fills_frame(kCmacUpdate));
static_assert(fills_frame(kHmacInit) && fills_frame(kCmacInit));
static_assert(kFinalReply.bytes + kFinalReply.max + kCrcSize == kHashFinal.reply);

// ---- Cipher streams (features 5 and 8) ---------------------------------------
// Offsets below the payload start (6) name no field: a layout leaves them 0.
inline constexpr std::uint16_t kPayloadStart = 6;
constexpr bool has(std::uint16_t offset) { return offset >= kPayloadStart; }

// The output part of a cipher reply: a count byte and up to `room` bytes,
// and in AEAD final replies the computed tag.
struct OutputReply {
  std::uint16_t count;  // u8
  std::uint16_t bytes;
  std::uint16_t room;
  std::uint16_t tag = 0;  // 16 bytes
};

// Cipher inits. Fields a layout lacks stay 0.
struct CipherInitFrame {
  Frame frame;
  std::uint16_t mode = 0;  // u8
  std::uint16_t direction = 0;
  std::uint16_t cipher = 0;
  KeyFields key{};
  KeyFields key2{};           // XTS tweak key; its bits share key.bits
  std::uint16_t iv_flag = 0;  // u8, 1: the IV (tweak) is present
  std::uint16_t iv_len = 0;   // u8
  std::uint16_t iv = 0;       // IV, nonce or tweak bytes
  std::uint16_t iv_room = 0;
  std::uint16_t mode_param = 0;   // u8
  std::uint16_t aad_len = 0;      // u64, CCM
  std::uint16_t payload_len = 0;  // u64, CCM
  std::uint16_t tag_len = 0;      // u32, CCM
  std::uint16_t ext = 0;          // 8 bytes, ChaCha20
};

// Cipher updates: one block (or the flushed tail) of data.
struct CipherDataFrame {
  Frame frame;
  std::uint16_t mode = 0;  // u8
  std::uint16_t direction = 0;
  std::uint16_t flag = 0;   // u8, AEAD: 1 associated data, 0 payload
  std::uint16_t count = 0;  // u32
  std::uint16_t data = 0;
  std::uint16_t room = 0;
  OutputReply reply{};
};

// Cipher finals.
struct CipherFinalFrame {
  Frame frame;
  std::uint16_t mode = 0;  // u8
  std::uint16_t direction = 0;
  std::uint16_t tag_len = 0;  // u32, GCM
  std::uint16_t tag = 0;      // tag bytes the caller gives (decryption; CCM and GCM always)
  std::uint16_t tag_room = 0;
  OutputReply reply{};
};

inline constexpr OutputReply kBlockOutput{6, 7, 32};
inline constexpr OutputReply kAeadOutput{6, 7, 16};
inline constexpr OutputReply kAeadFinalOutput{6, 7, 16, 23};
inline constexpr OutputReply kChachaOutput{6, 7, 64};
inline constexpr OutputReply kChachaFinalOutput{6, 7, 64, 71};
inline constexpr std::uint16_t kTagBytes = 16;

// Feature 5: ECB, CFB, OFB, CBC, CTR (one layout, the mode in byte 6).
inline constexpr CipherInitFrame kSp38aInit{.frame = {5, 0, 99, 8},
                                            .mode = 6,
                                            .direction = 7,
                                            .cipher = 8,
                                            .key = {9, 10, 11, 15, 64},
                                            .iv_flag = 79,
                                            .iv = 80,
                                            .iv_room = 16,
                                            .mode_param = 96};
inline constexpr CipherDataFrame kSp38aUpdate{.frame = {5, 1, 30, 41},
                                              .mode = 6,
                                              .direction = 7,
                                              .count = 8,
                                              .data = 12,
                                              .room = 16,
                                              .reply = kBlockOutput};
inline constexpr CipherFinalFrame kSp38aFinal{
    .frame = {5, 2, 10, 41}, .mode = 6, .direction = 7, .reply = kBlockOutput};

// Feature 5: XTS.
inline constexpr CipherInitFrame kXtsInit{.frame = {5, 3, 164, 8},
                                          .direction = 6,
                                          .cipher = 7,
                                          .key = {8, 9, 140, 10, 64},
                                          .key2 = {74, 75, 140, 76, 64},
                                          .iv_flag = 144,
                                          .iv = 145,
                                          .iv_room = 16,
                                          .mode_param = 161};
inline constexpr CipherDataFrame kXtsUpdate{.frame = {5, 4, 29, 41},
                                            .direction = 6,
                                            .count = 7,
                                            .data = 11,
                                            .room = 16,
                                            .reply = kBlockOutput};
inline constexpr CipherFinalFrame kXtsFinal{
    .frame = {5, 5, 9, 41}, .direction = 6, .reply = kBlockOutput};

// Feature 5: CCM.
inline constexpr CipherInitFrame kCcmInit{.frame = {5, 6, 117, 8},
                                          .direction = 6,
                                          .cipher = 7,
                                          .key = {8, 9, 10, 14, 64},
                                          .iv_len = 78,
                                          .iv = 79,
                                          .iv_room = 16,
                                          .aad_len = 95,
                                          .payload_len = 103,
                                          .tag_len = 111};
inline constexpr CipherDataFrame kCcmUpdate{.frame = {5, 7, 30, 25},
                                            .direction = 6,
                                            .flag = 7,
                                            .count = 8,
                                            .data = 12,
                                            .room = 16,
                                            .reply = kAeadOutput};
inline constexpr CipherFinalFrame kCcmFinal{
    .frame = {5, 8, 25, 41}, .direction = 6, .tag = 7, .tag_room = 16, .reply = kAeadFinalOutput};

// Feature 5: GCM.
inline constexpr CipherInitFrame kGcmInit{.frame = {5, 9, 209, 8},
                                          .direction = 6,
                                          .cipher = 7,
                                          .key = {8, 9, 10, 14, 64},
                                          .iv_len = 78,
                                          .iv = 79,
                                          .iv_room = 128};
inline constexpr CipherDataFrame kGcmUpdate{.frame = {5, 10, 30, 25},
                                            .direction = 6,
                                            .flag = 7,
                                            .count = 8,
                                            .data = 12,
                                            .room = 16,
                                            .reply = kAeadOutput};
inline constexpr CipherFinalFrame kGcmFinal{.frame = {5, 11, 29, 41},
                                            .direction = 6,
                                            .tag_len = 7,
                                            .tag = 11,
                                            .tag_room = 16,
                                            .reply = kAeadFinalOutput};

// Feature 8: ChaCha20 (its update has the direction in byte 7, byte 6 unset).
inline constexpr CipherInitFrame kChachaInit{.frame = {8, 0, 104, 8},
                                             .direction = 6,
                                             .key = {7, 8, 9, 13, 64},
                                             .iv_len = 77,
                                             .iv = 78,
                                             .iv_room = 16,
                                             .ext = 94};
inline constexpr CipherDataFrame kChachaUpdate{.frame = {8, 1, 78, 73},
                                               .direction = 7,
                                               .count = 8,
                                               .data = 12,
                                               .room = 64,
                                               .reply = kChachaOutput};
inline constexpr CipherFinalFrame kChachaFinal{
    .frame = {8, 2, 9, 73}, .direction = 6, .reply = kChachaOutput};

// Feature 8: ChaCha20-Poly1305 (the final carries the tag on decryption only).
inline constexpr CipherInitFrame kAeadInit{.frame = {8, 3, 96, 8},
                                           .direction = 6,
                                           .key = {7, 8, 9, 13, 64},
                                           .iv_len = 77,
                                           .iv = 78,
                                           .iv_room = 16};
inline constexpr CipherDataFrame kAeadUpdate{.frame = {8, 4, 78, 73},
                                             .direction = 6,
                                             .flag = 7,
                                             .count = 8,
                                             .data = 12,
                                             .room = 64,
                                             .reply = kChachaOutput};
inline constexpr CipherFinalFrame kAeadFinal{
    .frame = {8, 5, 25, 89}, .direction = 6, .tag = 7, .tag_room = 16, .reply = kChachaFinalOutput};

// Every layout ends where the CRC starts; replies end with their output (and tag).
constexpr std::uint16_t end_of(const OutputReply &r) {
  return static_cast<std::uint16_t>(has(r.tag) ? r.tag + kTagBytes : r.bytes + r.room);
}
constexpr bool fills_frame(const CipherDataFrame &f) {
  return f.data + f.room + kCrcSize == f.frame.total && end_of(f.reply) + kCrcSize == f.frame.reply;
}
constexpr bool fills_frame(const CipherFinalFrame &f) {
  const std::uint16_t last =
      has(f.tag) ? f.tag + f.tag_room : (f.mode > f.direction ? f.mode : f.direction) + 1;
  return last + kCrcSize == f.frame.total && end_of(f.reply) + kCrcSize == f.frame.reply;
}
static_assert(fills_frame(kSp38aUpdate) && fills_frame(kXtsUpdate) && fills_frame(kCcmUpdate) &&
              fills_frame(kGcmUpdate) && fills_frame(kChachaUpdate) && fills_frame(kAeadUpdate));
static_assert(fills_frame(kSp38aFinal) && fills_frame(kXtsFinal) && fills_frame(kCcmFinal) &&
              fills_frame(kGcmFinal) && fills_frame(kChachaFinal) && fills_frame(kAeadFinal));
static_assert(kSp38aInit.mode_param + 1 + kCrcSize == kSp38aInit.frame.total);
static_assert(kXtsInit.mode_param + 1 + kCrcSize == kXtsInit.frame.total);
static_assert(kCcmInit.tag_len + 4 + kCrcSize == kCcmInit.frame.total);
static_assert(kGcmInit.iv + kGcmInit.iv_room + kCrcSize == kGcmInit.frame.total);
static_assert(kChachaInit.ext + 8 + kCrcSize == kChachaInit.frame.total);
static_assert(kAeadInit.iv + kAeadInit.iv_room + kCrcSize == kAeadInit.frame.total);

// ---- Key slots and key derivation (features 1 and 4) -------------------------

// The slot an operation writes, reads or clears.
struct SlotFields {
  std::uint16_t type;  // u8
  std::uint16_t slot;  // u8
  std::uint16_t bits;  // u32
};

// A key wrap's key-encryption key, mode and optional IV.
struct WrapFields {
  std::uint16_t kek_slot;  // u8
  std::uint16_t kek_bits;  // u32
  std::uint16_t mode;      // u8
  std::uint16_t iv_flag;   // u8, 1: the IV follows
  std::uint16_t iv;
  std::uint16_t iv_room;
};

// Import (key bytes in the request), export (wrapped key in the reply), clear.
struct KeySlotFrame {
  Frame frame;
  SlotFields dest;
  std::uint16_t key = 0;  // plaintext or wrapped key bytes, in request or reply
  std::uint16_t room = 0;
  WrapFields wrap{};
};

// An optional byte string with its flag and the caller's length byte.
struct OptionalBytes {
  std::uint16_t flag;  // u8, 1: the bytes follow
  std::uint16_t bytes;
  std::uint16_t room;
  std::uint16_t length;  // u8, sent even when the bytes are not
};

// The derivations. Fields a layout lacks stay 0.
struct DeriveFrame {
  Frame frame;
  SlotFields dest;
  std::uint16_t prf;       // u8
  std::uint16_t hash;      // u8
  std::uint16_t feedback;  // u8, the caller's value (KDF, key expansion)
  std::uint16_t iv_flag;   // u8, key expansion only
  std::uint16_t iv;
  std::uint16_t iv_room;
  std::uint16_t param1;      // u32
  std::uint16_t param2;      // u32
  std::uint16_t iterations;  // u32, PBKDF only
  KeyFields key;             // the input key
  OptionalBytes salt;
  OptionalBytes info;
};

inline constexpr std::uint16_t kKeyIvBytes = 16;
inline constexpr std::uint16_t kWrappedMax = 72;

// Feature 1: key slots.
inline constexpr KeySlotFrame kImportPlain{
    .frame = {1, 0, 86, 8}, .dest = {6, 7, 8}, .key = 12, .room = kWrappedMax};
inline constexpr KeySlotFrame kImportWrapped{.frame = {1, 1, 109, 8},
                                             .dest = {6, 7, 8},
                                             .key = 12,
                                             .room = kWrappedMax,
                                             .wrap = {84, 85, 89, 90, 91, kKeyIvBytes}};
inline constexpr KeySlotFrame kExportWrapped{.frame = {1, 2, 37, 80},
                                             .dest = {6, 7, 8},
                                             .key = 6,  // in the reply
                                             .room = kWrappedMax,
                                             .wrap = {12, 13, 17, 18, 19, kKeyIvBytes}};
inline constexpr KeySlotFrame kClearKey{.frame = {1, 3, 14, 8}, .dest = {6, 7, 8}};

// Feature 4: key derivation.
inline constexpr DeriveFrame kKdf{.frame = {4, 0, 291, 8},
                                  .dest = {6, 7, 8},
                                  .prf = 12,
                                  .hash = 13,
                                  .feedback = 14,
                                  .iv_flag = 0,
                                  .iv = 15,
                                  .iv_room = 64,
                                  .param1 = 79,
                                  .param2 = 83,
                                  .iterations = 0,
                                  .key = {87, 88, 89, 93, 64},
                                  .salt = {157, 158, 64, 222},
                                  .info = {223, 224, 64, 288}};
inline constexpr DeriveFrame kKeyExpansion{.frame = {4, 1, 290, 8},
                                           .dest = {6, 7, 8},
                                           .prf = 12,
                                           .hash = 13,
                                           .feedback = 14,
                                           .iv_flag = 15,
                                           .iv = 16,
                                           .iv_room = 64,
                                           .param1 = 80,
                                           .param2 = 84,
                                           .iterations = 0,
                                           .key = {88, 89, 90, 94, 64},
                                           .salt = {},
                                           .info = {158, 159, 128, 287}};
inline constexpr DeriveFrame kPbkdf{.frame = {4, 2, 156, 8},
                                    .dest = {6, 7, 8},
                                    .prf = 12,
                                    .hash = 13,
                                    .feedback = 0,
                                    .iv_flag = 0,
                                    .iv = 0,
                                    .iv_room = 0,
                                    .param1 = 0,
                                    .param2 = 0,
                                    .iterations = 14,
                                    .key = {18, 19, 20, 24, 64},
                                    .salt = {88, 89, 64, 153},
                                    .info = {}};

static_assert(kImportPlain.key + kImportPlain.room + kCrcSize == kImportPlain.frame.total);
static_assert(kImportWrapped.wrap.iv + kKeyIvBytes + kCrcSize == kImportWrapped.frame.total);
static_assert(kExportWrapped.wrap.iv + kKeyIvBytes + kCrcSize == kExportWrapped.frame.total);
static_assert(kExportWrapped.key + kExportWrapped.room + kCrcSize == kExportWrapped.frame.reply);
static_assert(kClearKey.dest.bits + 4 + kCrcSize == kClearKey.frame.total);
static_assert(kKdf.info.length + 1 + kCrcSize == kKdf.frame.total);
static_assert(kKeyExpansion.info.length + 1 + kCrcSize == kKeyExpansion.frame.total);
static_assert(kPbkdf.salt.length + 1 + kCrcSize == kPbkdf.frame.total);
static_assert(kKdf.key.room == kKeyExpansion.key.room && kKdf.key.room == kPbkdf.key.room);

// ---- Elliptic curves and RSA (feature 7) ------------------------------------------

// A point or signature in a frame: u32 qlen, then two 72-byte coordinates.
struct PointFields {
  std::uint16_t qlen;
  std::uint16_t x;  // or r
  std::uint16_t y;  // or s
};
inline constexpr std::uint16_t kCoordRoom = 72;
inline constexpr std::uint16_t kDigestRoom = 64;

inline constexpr Frame kEcSetCurve{7, 0, 9, 8};
inline constexpr std::uint16_t kEcCurveId = 6;  // u8

struct EcGenSprkFrame {
  Frame frame;
  std::uint16_t slot, source, salt_len, salt, info_len, info, hash;  // u8 but salt, info
  std::uint16_t room;                                                // bytes of salt and of info
};
inline constexpr EcGenSprkFrame kEcGenSprk{{7, 1, 141, 8}, 6, 7, 8, 9, 73, 74, 138, 64};

inline constexpr Frame kEcGenEprk{7, 2, 9, 8};
inline constexpr std::uint16_t kEcGenEprkSlot = 6;  // u8

struct EcGenPukFrame {
  Frame frame;
  std::uint16_t key_type, slot;  // u8
  PointFields reply;
};
inline constexpr EcGenPukFrame kEcGenPuk{{7, 3, 10, 157}, 6, 7, {7, 11, 83}};

struct EcValidateFrame {
  Frame frame;
  PointFields point;
  std::uint16_t option;  // u8
};
inline constexpr EcValidateFrame kEcValidate{{7, 4, 157, 8}, {6, 10, 82}, 154};

// ECDH: the peer's point(s), the own key(s), a return flag; the reply holds
// the secret at `secret` (room for 72 bytes).
struct EcdhFrame {
  Frame frame;
  PointFields peer_e;
  PointFields peer_s;         // 0s: no static peer key
  std::uint16_t own_e_slot;   // u8
  std::uint16_t own_s_type;   // u8, 0: none
  std::uint16_t own_s_slot;   // u8
  std::uint16_t return_flag;  // u8, 1: the secret comes back
  std::uint16_t secret;
};
inline constexpr EcdhFrame kEcdh2e{{7, 5, 158, 80}, {6, 10, 82}, {}, 154, 0, 0, 155, 6};
inline constexpr EcdhFrame kEcdh2e2s{
    {7, 6, 308, 80}, {6, 10, 82}, {154, 158, 230}, 302, 303, 304, 305, 6};

struct EcdsaSignFrame {
  Frame frame;
  std::uint16_t digest_len;  // u32
  std::uint16_t digest;
  std::uint16_t key_type;    // u8
  std::uint16_t slot;        // u32
  std::uint16_t nonce_flag;  // u8, always 0
  PointFields reply;
};
inline constexpr EcdsaSignFrame kEcdsaSign{{7, 7, 154, 156}, 6, 10, 74, 75, 79, {6, 10, 82}};

struct EcdsaVerifyFrame {
  Frame frame;
  PointFields sig;
  std::uint16_t digest_len;  // u32
  std::uint16_t digest;
  PointFields point;
};
inline constexpr EcdsaVerifyFrame kEcdsaVerify{
    {7, 8, 372, 8}, {6, 10, 82}, 154, 158, {222, 226, 298}};

// RSA frames are as long as their operands: L = 128 * (type + 1) bytes each,
// placed one after the other from `operands`, their offsets (u16) in the frame.
struct RsaFrame {
  std::uint8_t feature, sub;
  std::uint16_t type;        // u8
  std::uint16_t exponent;    // u32
  std::uint16_t extra_flag;  // u8, signing only
  std::uint16_t offsets;     // first of the u16 operand offsets
  std::uint16_t operands;    // where the first operand starts
  std::uint16_t count;       // operands always sent
};
inline constexpr RsaFrame kRsaSign{7, 10, 6, 7, 11, 12, 20, 3};   // n, d, msg [, extra]
inline constexpr RsaFrame kRsaVerify{7, 11, 6, 7, 0, 11, 17, 3};  // sig, n, msg
inline constexpr std::uint16_t kRsaSignResult = 6;
inline constexpr std::uint16_t kRsaSignReplyExtra = 8;  // reply: L + 8 bytes

constexpr std::uint16_t rsa_length(std::uint32_t type) {
  return static_cast<std::uint16_t>(128u * (type + 1u));
}
constexpr std::uint16_t rsa_total(const RsaFrame &f, std::uint32_t type, std::uint16_t sent) {
  return static_cast<std::uint16_t>(std::uint32_t{f.operands} +
                                    std::uint32_t{sent} * rsa_length(type) + kCrcSize);
}
static_assert(rsa_total(kRsaSign, 3, 4) == 2070 && rsa_total(kRsaSign, 0, 3) == 406);
static_assert(rsa_total(kRsaVerify, 1, 3) == 787 && rsa_total(kRsaVerify, 3, 3) == 1555);
static_assert(kEcValidate.option + 1 + kCrcSize == kEcValidate.frame.total);
static_assert(kEcdh2e2s.return_flag + 1 + kCrcSize == kEcdh2e2s.frame.total);
static_assert(kEcdsaVerify.point.y + kCoordRoom + kCrcSize == kEcdsaVerify.frame.total);
static_assert(kEcGenPuk.reply.y + kCoordRoom + kCrcSize == kEcGenPuk.frame.reply);
static_assert(kEcdsaSign.reply.y + kCoordRoom + kCrcSize == kEcdsaSign.frame.reply);
static_assert(kEcGenSprk.hash + 1 + kCrcSize == kEcGenSprk.frame.total);

// ---- Random numbers, DRBG, OTP, identity, maintenance (features 0, 6, 22) ---------

// A request with up to three small fields and a byte string, and the part of
// its reply that carries results. Fields a layout lacks stay 0.
struct PlainFrame {
  Frame frame;
  std::uint16_t a = 0;  // first field (width by operation)
  std::uint16_t b = 0;
  std::uint16_t c = 0;
  std::uint16_t bytes = 0;  // byte string of the request
  std::uint16_t room = 0;
  std::uint16_t out = 0;  // result bytes of the reply
  std::uint16_t out_room = 0;
};

inline constexpr PlainFrame kRtVersion{.frame = {0, 0, 8, 16}, .out = 6, .out_room = 8};
// a: selector (u8)
inline constexpr PlainFrame kUid{.frame = {0, 1, 9, 40}, .a = 6, .out = 6, .out_room = 32};
// a: number of 32-bit words (u8)
inline constexpr PlainFrame kRandWords{.frame = {0, 2, 9, 264}, .a = 6, .out = 6, .out_room = 256};
// a: length (u32), b: address (u16)
inline constexpr PlainFrame kReadOtp{
    .frame = {0, 3, 14, 264}, .a = 6, .b = 10, .out = 6, .out_room = 256};
inline constexpr PlainFrame kProgramOtp{
    .frame = {0, 4, 270, 8}, .a = 6, .b = 10, .bytes = 12, .room = 256};
// a: address (u16); reply: one lock-state byte
inline constexpr PlainFrame kOtpLockState{.frame = {0, 5, 10, 9}, .a = 6, .out = 6, .out_room = 1};
// a: address (u16), b: length (u32), c: lock kind (u8)
inline constexpr PlainFrame kLockOtp{.frame = {0, 6, 15, 8}, .a = 6, .b = 8, .c = 12};
// a: OTP key slot (u8), b: key bits (u32)
inline constexpr PlainFrame kKey2Otp{
    .frame = {0, 7, 269, 8}, .a = 6, .b = 7, .bytes = 11, .room = 256};
// a: selector (u8)
inline constexpr PlainFrame kZeroize{.frame = {0, 8, 9, 8}, .a = 6};
// a: mask (u64)
inline constexpr PlainFrame kPostMask{.frame = {0, 9, 16, 8}, .a = 6};

// DRBG (feature 6).
struct DrbgInstantiateFrame {
  Frame frame;
  std::uint16_t mechanism;  // u8
  std::uint16_t strength;   // u32
  std::uint16_t option;     // u8
  OptionalBytes nonce;      // flag unused: the length byte alone
  OptionalBytes pstr;
};
struct DrbgFrame {
  Frame frame;
  std::uint16_t bits = 0;  // u32, generate
  std::uint16_t option1 = 0;
  std::uint16_t option2 = 0;
  std::uint16_t option3 = 0;
  OptionalBytes adin{};        // flag unused
  std::uint16_t out_bits = 0;  // u32 in the reply, generate
  std::uint16_t out = 0;
  std::uint16_t out_room = 0;
};

inline constexpr DrbgInstantiateFrame kDrbgInstantiate{{6, 0, 128, 8}, 6, 7, 11, {0, 13, 48, 12},
                                                       {0, 62, 64, 61}};
inline constexpr DrbgFrame kDrbgReseed{.frame = {6, 1, 58, 8}, .option1 = 6, .adin = {0, 8, 48, 7}};
inline constexpr DrbgFrame kDrbgGenerate{.frame = {6, 2, 64, 140},
                                         .bits = 6,
                                         .option1 = 10,
                                         .option2 = 11,
                                         .option3 = 61,
                                         .adin = {0, 13, 48, 12},
                                         .out_bits = 6,
                                         .out = 10,
                                         .out_room = 128};
inline constexpr Frame kDrbgUninstantiate{6, 3, 8, 8};

// Feature 22: device information; the reply fields in record order.
struct DevInfoReply {
  std::uint16_t word0;  // u32
  std::uint16_t text;   // 32 bytes
  std::uint16_t half0;  // u16
  std::uint16_t word1;  // u32
  std::uint16_t half1;  // u16
  std::uint16_t tail;   // 4 bytes
};
inline constexpr Frame kDevInfo{22, 0, 8, 56};
inline constexpr DevInfoReply kDevInfoReply{6, 10, 42, 44, 48, 50};

static_assert(kUid.out + kUid.out_room + kCrcSize == kUid.frame.reply);
static_assert(kRandWords.out + kRandWords.out_room + kCrcSize == kRandWords.frame.reply);
static_assert(kReadOtp.out + kReadOtp.out_room + kCrcSize == kReadOtp.frame.reply);
static_assert(kProgramOtp.bytes + kProgramOtp.room + kCrcSize == kProgramOtp.frame.total);
static_assert(kKey2Otp.bytes + kKey2Otp.room + kCrcSize == kKey2Otp.frame.total);
static_assert(kLockOtp.c + 1 + kCrcSize == kLockOtp.frame.total);
static_assert(kPostMask.a + 8 + kCrcSize == kPostMask.frame.total);
static_assert(kDrbgInstantiate.pstr.bytes + kDrbgInstantiate.pstr.room + kCrcSize ==
              kDrbgInstantiate.frame.total);
static_assert(kDrbgReseed.adin.bytes + kDrbgReseed.adin.room + kCrcSize == kDrbgReseed.frame.total);
static_assert(kDrbgGenerate.option3 + 1 + kCrcSize == kDrbgGenerate.frame.total);
static_assert(kDrbgGenerate.out + kDrbgGenerate.out_room + kCrcSize == kDrbgGenerate.frame.reply);
static_assert(kDevInfoReply.tail + 4 + kCrcSize == kDevInfo.reply);

}  // namespace hexra::engine
