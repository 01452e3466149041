// PKCS#11 request and reply layouts: one entry per forwarded call, with its
// feature code, sub-command, request length (header length field), reply
// length and the offset of the device's CK_RV, followed by the call's argument
// and reply field offsets. Offsets count from the start of the frame; every
// 32-bit field is little-endian.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace hexra::p11 {

// Compile-time description of the frames that carry PKCS#11 calls to the device: constants and
// small constexpr builders, with no code that moves bytes. A Call record selects the operation and
// its sizes, and the namespace next to it places the arguments in the request and, under an r_
// prefix, the results in the reply. A 6-byte header and a 256-byte tag come first, so arguments
// start at 262, and reply fields are counted the same way. The cipher, digest and signature calls
// share layouts that are completed with a feature code. The static_asserts tie offsets to totals,
// so a moved field or resized area needs its total changed too.
struct Call {
  std::uint8_t feature;
  std::uint8_t sub;
  std::uint16_t total;  // header length field: header, tag, arguments and CRC
  // Where the status is the last field this is rv + 4 + 2, as in kCloseSession: 262 + 4 + 2 = 268.
  std::uint16_t reply;  // reply bytes read back
  // Zero can serve as the marker because the reply fields described here start at 262 or later, so
  // no real status offset is 0.
  std::uint16_t rv;     // CK_RV in the reply; 0 when the reply carries none
};

inline constexpr std::uint32_t kCommand = 0xEF;
inline constexpr std::uint16_t kTag = 6;  // request tag word, zero padded
inline constexpr std::uint16_t kTagSize = 256;
// Equals kTag + kTagSize, 6 + 256. The offsets below are written as literals and not derived from
// it, so resizing the tag means changing them all by hand.
inline constexpr std::uint16_t kArgs = 262;  // first argument / first reply field
inline constexpr std::uint16_t kCrcSize = 2;
// Areas have this fixed size however little of them is used, which is why the totals of the calls
// that carry one are constants.
inline constexpr std::uint32_t kAreaMax = 1500;  // data, parameter and template areas
// The field keeps its width whatever the PIN's length; the real length travels in a 32-bit field
// right behind it, so 128 bytes is the longest PIN that fits.
inline constexpr std::uint16_t kPinField = 128;
inline constexpr std::uint16_t kLabelField = 32;

// Feature codes.
inline constexpr std::uint8_t kAdmin = 0x0A;
inline constexpr std::uint8_t kSessions = 0x0B;
inline constexpr std::uint8_t kKeys = 0x0C;
inline constexpr std::uint8_t kObjects = 0x0D;
inline constexpr std::uint8_t kSign = 0x0E;
inline constexpr std::uint8_t kVerify = 0x0F;
inline constexpr std::uint8_t kEncrypt = 0x10;
inline constexpr std::uint8_t kDecrypt = 0x11;
inline constexpr std::uint8_t kDigest = 0x12;
inline constexpr std::uint8_t kRandom = 0x13;

// ---- Slot, token and mechanism information (0x0A) ----
inline constexpr Call kGetSlotList{kAdmin, 0, 269, 276, 270};
namespace slot_list {
// One byte wide, which leaves capacity at the odd offset 263. That field has to be copied
// bytewise, not through a 32-bit pointer. The request then ends at 263 + 4 + 2 = 269.
inline constexpr std::uint16_t token_present = 262;  // u8
inline constexpr std::uint16_t capacity = 263;
// There are only four bytes before r_count, so the reply has space for a single slot number.
inline constexpr std::uint16_t r_slot = 262;
inline constexpr std::uint16_t r_count = 266;
}  // namespace slot_list

// With rv at 0 there is no device status to read; fetching a CK_RV at that offset would return
// header bytes.
inline constexpr Call kGetSlotInfo{kAdmin, 1, 268, 376, 0};
namespace slot_info {
inline constexpr std::uint16_t slot = 262;
// The first named field is at 266, not at kArgs as in most replies. Its 64 bytes end at 330, where
// the manufacturer begins.
inline constexpr std::uint16_t r_description = 266;   // 64 bytes
inline constexpr std::uint16_t r_manufacturer = 330;  // 32 bytes
inline constexpr std::uint16_t r_flags = 362;
// Each version is two single bytes, so the firmware version follows only two bytes later and
// neither is a 32-bit field.
inline constexpr std::uint16_t r_hardware = 366;  // major, minor
inline constexpr std::uint16_t r_firmware = 368;  // major, minor
}  // namespace slot_info

inline constexpr Call kGetTokenInfo{kAdmin, 2, 268, 432, 0};
namespace token_info {
inline constexpr std::uint16_t slot = 262;
inline constexpr std::uint16_t r_label = 266;         // 32 bytes
inline constexpr std::uint16_t r_manufacturer = 298;  // 32 bytes
inline constexpr std::uint16_t r_model = 330;         // 16 bytes
inline constexpr std::uint16_t r_serial = 346;        // 16 bytes
// From here to r_free_private the values are 32 bits wide and four bytes apart. CK_TOKEN_INFO
// keeps them as CK_ULONG, 8 bytes on 64-bit Linux, so they must be widened one by one and cannot
// be copied as a block.
inline constexpr std::uint16_t r_flags = 362;
inline constexpr std::uint16_t r_max_sessions = 366;
inline constexpr std::uint16_t r_sessions = 370;
inline constexpr std::uint16_t r_max_rw_sessions = 374;
inline constexpr std::uint16_t r_rw_sessions = 378;
inline constexpr std::uint16_t r_max_pin = 382;
inline constexpr std::uint16_t r_min_pin = 386;
inline constexpr std::uint16_t r_total_public = 390;
inline constexpr std::uint16_t r_free_public = 394;
inline constexpr std::uint16_t r_total_private = 398;
inline constexpr std::uint16_t r_free_private = 402;
inline constexpr std::uint16_t r_hardware = 406;
inline constexpr std::uint16_t r_firmware = 408;
}  // namespace token_info

inline constexpr Call kGetMechanismList{kAdmin, 5, 272, 784, 778};
namespace mechanism_list {
inline constexpr std::uint16_t slot = 262;
inline constexpr std::uint16_t capacity = 266;
inline constexpr std::uint32_t default_capacity = 16;  // asked when the caller's count is 0
inline constexpr std::uint16_t r_types = 262;
// 128 types of 4 bytes fill 262 up to 774, exactly where r_count starts. A reader that trusted a
// larger count would run into the count and the status.
inline constexpr std::uint16_t r_room = 128;  // types the reply has space for
inline constexpr std::uint16_t r_count = 774;
}  // namespace mechanism_list

inline constexpr Call kGetMechanismInfo{kAdmin, 6, 272, 280, 274};
namespace mechanism_info {
inline constexpr std::uint16_t slot = 262;
inline constexpr std::uint16_t type = 266;
inline constexpr std::uint16_t r_min = 262;
inline constexpr std::uint16_t r_max = 266;
inline constexpr std::uint16_t r_flags = 270;
}  // namespace mechanism_info

// ---- Token and PIN administration (0x0A) ----
inline constexpr Call kInitToken{kAdmin, 7, 432, 268, 262};
namespace init_token {
inline constexpr std::uint16_t slot = 262;
inline constexpr std::uint16_t pin = 266;
inline constexpr std::uint16_t pin_len = 394;
// Sent without a length field, since a PKCS#11 token label is always 32 blank-padded characters.
// It ends at 430, where the CRC starts.
inline constexpr std::uint16_t label = 398;
}  // namespace init_token

inline constexpr Call kInitPin{kAdmin, 8, 400, 268, 262};
namespace init_pin {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t pin = 266;
inline constexpr std::uint16_t pin_len = 394;
}  // namespace init_pin

inline constexpr Call kSetPin{kAdmin, 9, 532, 268, 262};
namespace set_pin {
inline constexpr std::uint16_t session = 262;
// Old and new PIN use the same block of 128 bytes plus a 4-byte length, 132 in all, so the new PIN
// starts at 266 + 132 = 398.
inline constexpr std::uint16_t old_pin = 266;
inline constexpr std::uint16_t old_len = 394;
inline constexpr std::uint16_t new_pin = 398;
inline constexpr std::uint16_t new_len = 526;
}  // namespace set_pin

// ---- Sessions and login (0x0B) ----
inline constexpr Call kOpenSession{kSessions, 0, 272, 272, 266};
namespace open_session {
// The one 8-byte argument among these layouts. It fills the request, 262 + 8 + 2 = 272, so no slot
// number is sent along.
inline constexpr std::uint16_t flags = 262;  // 8 bytes
inline constexpr std::uint16_t r_session = 262;
}  // namespace open_session

// One 32-bit argument gives 262 + 4 + 2 = 268 bytes. kCloseAllSessions puts a slot here, the
// others a session, so the two must not be mixed up when the field is filled.
inline constexpr std::uint16_t kSessionArg = 262;  // session (or slot) of the one-argument calls
inline constexpr Call kCloseSession{kSessions, 1, 268, 268, 262};
inline constexpr Call kCloseAllSessions{kSessions, 2, 268, 268, 262};
inline constexpr Call kLogout{kSessions, 7, 268, 268, 262};

inline constexpr Call kGetSessionInfo{kSessions, 3, 268, 284, 278};
namespace session_info {
inline constexpr std::uint16_t r_slot = 262;
inline constexpr std::uint16_t r_state = 266;
inline constexpr std::uint16_t r_flags = 270;
inline constexpr std::uint16_t r_device_error = 274;
}  // namespace session_info

inline constexpr Call kLogin{kSessions, 6, 404, 268, 262};
namespace login {
inline constexpr std::uint16_t session = 262;
// This extra field moves the PIN to 270, while init_pin and set_pin have theirs at 266.
inline constexpr std::uint16_t user_type = 266;
inline constexpr std::uint16_t pin = 270;
inline constexpr std::uint16_t pin_len = 398;
}  // namespace login

// Fields end where the CRC starts.
static_assert(init_token::label + kLabelField + kCrcSize == kInitToken.total);
static_assert(init_pin::pin_len + 4 + kCrcSize == kInitPin.total);
static_assert(set_pin::new_len + 4 + kCrcSize == kSetPin.total);
static_assert(login::pin_len + 4 + kCrcSize == kLogin.total);
// The list of types has to stop where the count begins: 262 + 4 * 128 = 774.
static_assert(mechanism_list::r_types + 4 * mechanism_list::r_room == mechanism_list::r_count);

}  // namespace hexra::p11

namespace hexra::p11 {

// ---- Objects and search (0x0D) ----
inline constexpr Call kCreateObject{kObjects, 0, 1776, 272, 266};
namespace create_object {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t count = 266;
// The area behind this field is sent at full size, so count and records_length are what tells the
// used part from the padding.
inline constexpr std::uint16_t records_length = 270;
inline constexpr std::uint16_t records = 274;
inline constexpr std::uint16_t r_object = 262;
}  // namespace create_object

inline constexpr Call kDestroyObject{kObjects, 2, 272, 268, 262};
inline constexpr Call kGetObjectSize{kObjects, 3, 272, 272, 266};
namespace object_call {  // C_DestroyObject, C_GetObjectSize
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t object = 266;
// Valid for kGetObjectSize only. In the reply to kDestroyObject the same offset holds the CK_RV.
inline constexpr std::uint16_t r_size = 262;
}  // namespace object_call

inline constexpr Call kGetAttributeValue{kObjects, 4, 1780, 1776, 1770};
namespace get_attributes {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t object = 266;
inline constexpr std::uint16_t count = 270;
// At 8 bytes a query the area takes 187 of them (1496 bytes); 188 would need 1504 and overrun it.
inline constexpr std::uint16_t queries_length = 274;  // 8 x count
inline constexpr std::uint16_t queries = 278;
inline constexpr std::uint16_t r_count = 262;
inline constexpr std::uint16_t r_flag = 266;
inline constexpr std::uint16_t r_records = 270;
// Also the offset of the CK_RV in kGetAttributeValue, so a record that ran past this point would
// be read out of the status.
inline constexpr std::uint16_t r_records_end = 1770;
}  // namespace get_attributes

inline constexpr Call kSetAttributeValue{kObjects, 5, 1780, 268, 262};
namespace set_attributes {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t object = 266;
inline constexpr std::uint16_t count = 270;
inline constexpr std::uint16_t records_length = 274;
inline constexpr std::uint16_t records = 278;
}  // namespace set_attributes

// The request has the same shape as kCreateObject, but no handle comes back, so the status moves
// up from 266 to 262.
inline constexpr Call kFindObjectsInit{kObjects, 6, 1776, 268, 262};
namespace find_init {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t count = 266;
inline constexpr std::uint16_t records_length = 270;
inline constexpr std::uint16_t records = 274;
}  // namespace find_init

inline constexpr Call kFindObjects{kObjects, 7, 272, 328, 322};
namespace find_objects {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t wanted = 266;
// Limits what one round trip can return: 30 handles take three replies, of 14, 14 and 2. The last
// handle ends at 266 + 4 * 14 = 322, where the status starts.
inline constexpr std::uint32_t window = 14;  // handles per reply
inline constexpr std::uint16_t r_count = 262;
inline constexpr std::uint16_t r_handles = 266;
}  // namespace find_objects

inline constexpr Call kFindObjectsFinal{kObjects, 8, 268, 268, 262};

// A device handle meaning "no room for the object".
inline constexpr CK_ULONG kNoRoomHandle = 255;

// These checks use exact equality, for example 274 + 1500 + 2 = 1776, so a change of kAreaMax
// stops the build until each total has been adapted.
static_assert(create_object::records + kAreaMax + kCrcSize == kCreateObject.total);
static_assert(get_attributes::queries + kAreaMax + kCrcSize == kGetAttributeValue.total);
static_assert(set_attributes::records + kAreaMax + kCrcSize == kSetAttributeValue.total);
static_assert(get_attributes::r_records + kAreaMax == get_attributes::r_records_end);
static_assert(find_objects::r_handles + 4 * find_objects::window == kFindObjects.rv);

// ---- Encryption, decryption, digesting, signing, verification (0x0E-0x12) ----
inline constexpr std::uint8_t kInitSub = 0;
inline constexpr std::uint8_t kSingleSub = 1;
inline constexpr std::uint8_t kUpdateSub = 2;
// The sub-commands are not consecutive: 3 is skipped, so the code of a final call cannot be had by
// adding one to the update.
inline constexpr std::uint8_t kFinalSub = 4;

// Four bytes more than kDigestInitTotal, for the key handle that a digest does not have.
inline constexpr std::uint16_t kKeyedInitTotal = 1784;
inline constexpr std::uint16_t kDigestInitTotal = 1780;
inline constexpr std::uint16_t kDataTotal = 1776;
inline constexpr std::uint16_t kFinalTotal = 268;
inline constexpr std::uint16_t kVerifyTotal = 1780;
inline constexpr std::uint16_t kStatusReply = 268;
// Fits both orders of an output reply: a 4-byte length, 1500 bytes of output, a 4-byte status and
// 2 closing bytes after offset 262.
inline constexpr std::uint16_t kOutputReply = 1772;

// Serves the features whose operation starts with a key. Digests go through kDigestInit, because
// their arguments are laid out differently.
constexpr Call keyed_init(std::uint8_t feature) {
  return {feature, kInitSub, kKeyedInitTotal, kStatusReply, 262};
}
inline constexpr Call kDigestInit{kDigest, kInitSub, kDigestInitTotal, kStatusReply, 262};
namespace keyed_init_args {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t mechanism = 266;
inline constexpr std::uint16_t parameter_length = 270;
// The key sits between the two length fields. digest_init_args lacks it, so from here on its
// offsets are 4 lower: the parameter is at 282 here and at 278 there.
inline constexpr std::uint16_t key = 274;
inline constexpr std::uint16_t parameter_length_again = 278;
inline constexpr std::uint16_t parameter = 282;
}  // namespace keyed_init_args
namespace digest_init_args {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t mechanism = 266;
inline constexpr std::uint16_t parameter_length = 270;
inline constexpr std::uint16_t parameter_length_again = 274;
inline constexpr std::uint16_t parameter = 278;
}  // namespace digest_init_args

// Data requests: session, two length fields, the data.
namespace data_args {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t length = 266;
inline constexpr std::uint16_t length_again = 270;
inline constexpr std::uint16_t data = 274;
}  // namespace data_args
namespace verify_args {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t data_length = 266;
inline constexpr std::uint16_t signature_length = 270;
inline constexpr std::uint16_t total_length = 274;
// There is one area for data and signature together, with no offset of its own for the signature.
// A 64-byte signature therefore leaves 1436 of the 1500 bytes for data.
inline constexpr std::uint16_t data = 278;
}  // namespace verify_args

// Output replies: status last (single-part and final calls) or first (updates).
struct OutputReply {
  std::uint16_t length;
  std::uint16_t bytes;
  std::uint16_t rv;
};
// The output area always takes its full 1500 bytes, so the status stays at 266 + 1500 = 1766 even
// when the output is short.
inline constexpr OutputReply kStatusLast{262, 266, 1766};
// The leading status pushes length and bytes back by 4 compared with kStatusLast.
inline constexpr OutputReply kStatusFirst{266, 270, 262};

constexpr Call single_call(std::uint8_t feature) {
  return {feature, kSingleSub, kDataTotal, kOutputReply, kStatusLast.rv};
}
// Replies must be read with kStatusFirst. Read with kStatusLast, the status at 262 would be taken
// for the output length.
constexpr Call update_with_output(std::uint8_t feature) {
  return {feature, kUpdateSub, kDataTotal, kOutputReply, kStatusFirst.rv};
}
// For updates that return no data: the request is the same as with output, but only 268 bytes are
// read back, with the status still at 262.
constexpr Call update_status(std::uint8_t feature) {
  return {feature, kUpdateSub, kDataTotal, kStatusReply, 262};
}
// The request has room for the session alone, yet the reply is as long as that of a single-part
// call and is read with the same kStatusLast offsets.
constexpr Call final_call(std::uint8_t feature) {
  return {feature, kFinalSub, kFinalTotal, kOutputReply, kStatusLast.rv};
}
inline constexpr Call kVerifyCall{kVerify, kSingleSub, kVerifyTotal, kStatusReply, 262};
// Unlike final_call it has the length of a data request, leaving an area for the signature, and
// its reply is a bare status.
inline constexpr Call kVerifyFinal{kVerify, kFinalSub, kDataTotal, kStatusReply, 262};

static_assert(keyed_init_args::parameter + kAreaMax + kCrcSize == kKeyedInitTotal);
static_assert(digest_init_args::parameter + kAreaMax + kCrcSize == kDigestInitTotal);
static_assert(data_args::data + kAreaMax + kCrcSize == kDataTotal);
static_assert(verify_args::data + kAreaMax + kCrcSize == kVerifyTotal);
static_assert(kStatusLast.bytes + kAreaMax == kStatusLast.rv);
// Not an equality, because no status follows the bytes here: 270 + 1500 = 1770 leaves the 2
// closing bytes of the 1772.
static_assert(kStatusFirst.bytes + kAreaMax <= kOutputReply);

// ---- Keys (0x0C) and random numbers (0x13) ----
inline constexpr Call kGenerateKey{kKeys, 0, 1784, 272, 266};
namespace generate_key {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t mechanism = 266;
inline constexpr std::uint16_t parameter_length = 270;
inline constexpr std::uint16_t count = 274;
inline constexpr std::uint16_t area_length = 278;
// The mechanism parameter and the template share this area, so together they may take at most
// kAreaMax bytes, and parameter_length is needed to tell where one stops.
inline constexpr std::uint16_t area = 282;
inline constexpr std::uint16_t r_key = 262;
}  // namespace generate_key

inline constexpr Call kGenerateKeyPair{kKeys, 1, 1788, 276, 270};
namespace generate_pair {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t mechanism = 266;
inline constexpr std::uint16_t parameter_length = 270;
inline constexpr std::uint16_t public_count = 274;
inline constexpr std::uint16_t private_count = 278;
inline constexpr std::uint16_t area_length = 282;
// Both templates and the parameter go into this one area. The public and private counts are
// separate, but a single area_length covers the whole.
inline constexpr std::uint16_t area = 286;
inline constexpr std::uint16_t r_public = 262;
inline constexpr std::uint16_t r_private = 266;
}  // namespace generate_pair

// The wrapped key comes back like the output of a single-part call: length at 262, up to 1500
// bytes from 266, status at 1766.
inline constexpr Call kWrapKey{kKeys, 2, 1788, kOutputReply, kStatusLast.rv};
namespace wrap_key {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t mechanism = 266;
inline constexpr std::uint16_t parameter_length = 270;
inline constexpr std::uint16_t wrapping_key = 274;
inline constexpr std::uint16_t key = 278;
inline constexpr std::uint16_t parameter_length_again = 282;
inline constexpr std::uint16_t parameter = 286;
}  // namespace wrap_key

inline constexpr Call kUnwrapKey{kKeys, 3, 1792, 272, 266};
namespace unwrap_key {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t mechanism = 266;
inline constexpr std::uint16_t parameter_length = 270;
inline constexpr std::uint16_t unwrapping_key = 274;
inline constexpr std::uint16_t wrapped_length = 278;
inline constexpr std::uint16_t count = 282;
inline constexpr std::uint16_t area_length = 286;
// The latest-starting area of the key calls, as it follows seven argument fields: 262 + 7 * 4 =
// 290. Parameter, wrapped key and template compete for the same 1500 bytes.
inline constexpr std::uint16_t area = 290;
inline constexpr std::uint16_t r_key = 262;
}  // namespace unwrap_key

inline constexpr Call kDeriveKey{kKeys, 4, 1788, 272, 266};
namespace derive_key {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t mechanism = 266;
inline constexpr std::uint16_t parameter_length = 270;
inline constexpr std::uint16_t base_key = 274;
inline constexpr std::uint16_t count = 278;
inline constexpr std::uint16_t area_length = 282;
// Shared by the flattened parameter and the template. For ECDH1 the kdf and two lengths cost 12
// bytes, leaving 1488; a 65-byte public point then leaves 1423 for shared data, less whatever the
// template needs.
inline constexpr std::uint16_t area = 286;
inline constexpr std::uint16_t r_key = 262;
}  // namespace derive_key
// ECDH1 derive parameters as flattened: kdf, shared data (length, bytes),
// public data (length, bytes).
inline constexpr std::uint32_t kEcdhFieldsMax = kAreaMax - 12;

// One reply holds at most kAreaMax random bytes, so a request for 4000 needs three round trips:
// 1500, 1500 and 1000.
inline constexpr Call kGenerateRandom{kRandom, 1, 272, kOutputReply, kStatusLast.rv};
namespace random_args {
inline constexpr std::uint16_t session = 262;
inline constexpr std::uint16_t length = 266;
}  // namespace random_args

static_assert(generate_key::area + kAreaMax + kCrcSize == kGenerateKey.total);
static_assert(generate_pair::area + kAreaMax + kCrcSize == kGenerateKeyPair.total);
static_assert(wrap_key::parameter + kAreaMax + kCrcSize == kWrapKey.total);
static_assert(unwrap_key::area + kAreaMax + kCrcSize == kUnwrapKey.total);
static_assert(derive_key::area + kAreaMax + kCrcSize == kDeriveKey.total);

}  // namespace hexra::p11
