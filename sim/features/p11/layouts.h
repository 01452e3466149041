// The frames of the PKCS#11 engine as this device reads and writes them: per
// call its feature, sub-command, request length (header length field), reply
// length and the offset of the CK_RV in the reply, and per call the offsets
// of its argument and reply fields (reply fields start with r_). Offsets
// count from the start of the frame; every 32-bit field is little-endian.
//
// Kept apart from the library's definition on purpose: the simulator is an
// independent check of the library. A test compares the two tables name by
// name; the names are the library's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexra::sim::p11::wire {

// The tag comes right after the header, so the request payload that tag_valid compares starts
// here: a payload index is the frame offset minus 6.
inline constexpr std::size_t kTag = 6;  // request tag word, zero padded
inline constexpr std::size_t kTagSize = 256;
// 6 + 256. Replies start their fields here too, though the reply helpers write no tag: Out zeroes
// the payload, and the bytes before 262 stay zero.
inline constexpr std::size_t kArgs = 262;  // first argument / first reply field
// Counted in the frame lengths: a request with one 32-bit argument is 262 + 4 + 2 = 268 bytes.
inline constexpr std::size_t kCrcSize = 2;
// An area takes its full size in the frame however little of it is used; a length field says how
// much counts. That length must be compared with this bound before the bytes are read.
inline constexpr std::size_t kAreaMax = 1500;  // data, parameter and template areas
// The width is fixed and the used length has a field of its own: in init_pin the PIN is at 266 and
// its length at 266 + 128 = 394.
inline constexpr std::size_t kPinField = 128;
inline constexpr std::size_t kLabelField = 32;

// Feature codes.
inline constexpr std::uint8_t kAdmin = 0x0A;
// Sub-command numbers start over in each feature, so only the pair names a call: sub 0 is
// kOpenSession here and kGenerateKey under kKeys.
inline constexpr std::uint8_t kSessions = 0x0B;
inline constexpr std::uint8_t kKeys = 0x0C;
inline constexpr std::uint8_t kObjects = 0x0D;
// The features from kSign to kDigest number their commands alike: init 0, call 1, update 2, final
// 4.
inline constexpr std::uint8_t kSign = 0x0E;
inline constexpr std::uint8_t kVerify = 0x0F;
inline constexpr std::uint8_t kEncrypt = 0x10;
inline constexpr std::uint8_t kDecrypt = 0x11;
inline constexpr std::uint8_t kDigest = 0x12;
// Registered together with kKeys by register_keys, but with a command table of its own; its one
// call has sub 1.
inline constexpr std::uint8_t kRandom = 0x13;

// One row of the call table. The reply helpers take it as a reference template argument, so a
// value used there needs static storage. In p11 itself the plain name Call is another type, the
// token, device and store a command runs on, so this one is written wire::Call.
struct Call {
  std::uint8_t feature;
  std::uint8_t sub;
  // serve compares this with the payload size plus the framing: 268 stands for a payload of 260
  // bytes, the tag and one word.
  std::size_t total;  // header length field: header, tag, arguments and CRC
  // Fixed for the call, whatever the outcome: a failed kWrapKey answers 1772 bytes as well.
  std::size_t reply;  // reply length
  // 0 cannot be mistaken for a real offset, since the header is there. Helpers that write the
  // CK_RV at this offset, such as rv_reply, must not be used for such a call: they would subtract
  // the header size from 0.
  std::size_t rv;     // CK_RV in the reply; 0 when the reply carries none
};

}  // namespace hexra::sim::p11::wire

// X(name, feature, sub, total, reply, rv)
#define SIM_P11_CALLS(X)                               \
  X(kGetSlotList, kAdmin, 0, 269, 276, 270)            \
  X(kGetSlotInfo, kAdmin, 1, 268, 376, 0)              \
  X(kGetTokenInfo, kAdmin, 2, 268, 432, 0)             \
  X(kGetMechanismList, kAdmin, 5, 272, 784, 778)       \
  X(kGetMechanismInfo, kAdmin, 6, 272, 280, 274)       \
  X(kInitToken, kAdmin, 7, 432, 268, 262)              \
  X(kInitPin, kAdmin, 8, 400, 268, 262)                \
  X(kSetPin, kAdmin, 9, 532, 268, 262)                 \
  X(kOpenSession, kSessions, 0, 272, 272, 266)         \
  X(kCloseSession, kSessions, 1, 268, 268, 262)        \
  X(kCloseAllSessions, kSessions, 2, 268, 268, 262)    \
  X(kGetSessionInfo, kSessions, 3, 268, 284, 278)      \
  X(kLogin, kSessions, 6, 404, 268, 262)               \
  X(kLogout, kSessions, 7, 268, 268, 262)              \
  X(kGenerateKey, kKeys, 0, 1784, 272, 266)            \
  X(kGenerateKeyPair, kKeys, 1, 1788, 276, 270)        \
  X(kWrapKey, kKeys, 2, 1788, 1772, 1766)              \
  X(kUnwrapKey, kKeys, 3, 1792, 272, 266)              \
  X(kDeriveKey, kKeys, 4, 1788, 272, 266)              \
  X(kCreateObject, kObjects, 0, 1776, 272, 266)        \
  X(kDestroyObject, kObjects, 2, 272, 268, 262)        \
  X(kGetObjectSize, kObjects, 3, 272, 272, 266)        \
  X(kGetAttributeValue, kObjects, 4, 1780, 1776, 1770) \
  X(kSetAttributeValue, kObjects, 5, 1780, 268, 262)   \
  X(kFindObjectsInit, kObjects, 6, 1776, 268, 262)     \
  X(kFindObjects, kObjects, 7, 272, 328, 322)          \
  X(kFindObjectsFinal, kObjects, 8, 268, 268, 262)     \
  X(kSignInit, kSign, 0, 1784, 268, 262)               \
  X(kSignCall, kSign, 1, 1776, 1772, 1766)             \
  X(kSignUpdate, kSign, 2, 1776, 268, 262)             \
  X(kSignFinal, kSign, 4, 268, 1772, 1766)             \
  X(kVerifyInit, kVerify, 0, 1784, 268, 262)           \
  X(kVerifyCall, kVerify, 1, 1780, 268, 262)           \
  X(kVerifyUpdate, kVerify, 2, 1776, 268, 262)         \
  X(kVerifyFinal, kVerify, 4, 1776, 268, 262)          \
  X(kEncryptInit, kEncrypt, 0, 1784, 268, 262)         \
  X(kEncryptCall, kEncrypt, 1, 1776, 1772, 1766)       \
  X(kEncryptUpdate, kEncrypt, 2, 1776, 1772, 262)      \
  X(kEncryptFinal, kEncrypt, 4, 268, 1772, 1766)       \
  X(kDecryptInit, kDecrypt, 0, 1784, 268, 262)         \
  X(kDecryptCall, kDecrypt, 1, 1776, 1772, 1766)       \
  X(kDecryptUpdate, kDecrypt, 2, 1776, 1772, 262)      \
  X(kDecryptFinal, kDecrypt, 4, 268, 1772, 1766)       \
  X(kDigestInit, kDigest, 0, 1780, 268, 262)           \
  X(kDigestCall, kDigest, 1, 1776, 1772, 1766)         \
  X(kDigestUpdate, kDigest, 2, 1776, 268, 262)         \
  X(kDigestFinal, kDigest, 4, 268, 1772, 1766)         \
  X(kGenerateRandom, kRandom, 1, 272, 1772, 1766)

// X(call, field, offset); besides offsets, the counts some replies are made
// for (mechanism_list::r_room, find_objects::window).
#define SIM_P11_FIELDS(X)                          \
  X(slot_list, token_present, 262)                 \
  X(slot_list, capacity, 263)                      \
  X(slot_list, r_slot, 262)                        \
  X(slot_list, r_count, 266)                       \
  X(slot_info, slot, 262)                          \
  X(slot_info, r_description, 266)                 \
  X(slot_info, r_manufacturer, 330)                \
  X(slot_info, r_flags, 362)                       \
  X(slot_info, r_hardware, 366)                    \
  X(slot_info, r_firmware, 368)                    \
  X(token_info, slot, 262)                         \
  X(token_info, r_label, 266)                      \
  X(token_info, r_manufacturer, 298)               \
  X(token_info, r_model, 330)                      \
  X(token_info, r_serial, 346)                     \
  X(token_info, r_flags, 362)                      \
  X(token_info, r_max_sessions, 366)               \
  X(token_info, r_sessions, 370)                   \
  X(token_info, r_max_rw_sessions, 374)            \
  X(token_info, r_rw_sessions, 378)                \
  X(token_info, r_max_pin, 382)                    \
  X(token_info, r_min_pin, 386)                    \
  X(token_info, r_total_public, 390)               \
  X(token_info, r_free_public, 394)                \
  X(token_info, r_total_private, 398)              \
  X(token_info, r_free_private, 402)               \
  X(token_info, r_hardware, 406)                   \
  X(token_info, r_firmware, 408)                   \
  X(mechanism_list, slot, 262)                     \
  X(mechanism_list, capacity, 266)                 \
  X(mechanism_list, r_types, 262)                  \
  X(mechanism_list, r_room, 128)                   \
  X(mechanism_list, r_count, 774)                  \
  X(mechanism_info, slot, 262)                     \
  X(mechanism_info, type, 266)                     \
  X(mechanism_info, r_min, 262)                    \
  X(mechanism_info, r_max, 266)                    \
  X(mechanism_info, r_flags, 270)                  \
  X(init_token, slot, 262)                         \
  X(init_token, pin, 266)                          \
  X(init_token, pin_len, 394)                      \
  X(init_token, label, 398)                        \
  X(init_pin, session, 262)                        \
  X(init_pin, pin, 266)                            \
  X(init_pin, pin_len, 394)                        \
  X(set_pin, session, 262)                         \
  X(set_pin, old_pin, 266)                         \
  X(set_pin, old_len, 394)                         \
  X(set_pin, new_pin, 398)                         \
  X(set_pin, new_len, 526)                         \
  X(open_session, flags, 262)                      \
  X(open_session, r_session, 262)                  \
  X(session_info, r_slot, 262)                     \
  X(session_info, r_state, 266)                    \
  X(session_info, r_flags, 270)                    \
  X(session_info, r_device_error, 274)             \
  X(login, session, 262)                           \
  X(login, user_type, 266)                         \
  X(login, pin, 270)                               \
  X(login, pin_len, 398)                           \
  X(create_object, session, 262)                   \
  X(create_object, count, 266)                     \
  X(create_object, records_length, 270)            \
  X(create_object, records, 274)                   \
  X(create_object, r_object, 262)                  \
  X(object_call, session, 262)                     \
  X(object_call, object, 266)                      \
  X(object_call, r_size, 262)                      \
  X(get_attributes, session, 262)                  \
  X(get_attributes, object, 266)                   \
  X(get_attributes, count, 270)                    \
  X(get_attributes, queries_length, 274)           \
  X(get_attributes, queries, 278)                  \
  X(get_attributes, r_count, 262)                  \
  X(get_attributes, r_flag, 266)                   \
  X(get_attributes, r_records, 270)                \
  X(get_attributes, r_records_end, 1770)           \
  X(set_attributes, session, 262)                  \
  X(set_attributes, object, 266)                   \
  X(set_attributes, count, 270)                    \
  X(set_attributes, records_length, 274)           \
  X(set_attributes, records, 278)                  \
  X(find_init, session, 262)                       \
  X(find_init, count, 266)                         \
  X(find_init, records_length, 270)                \
  X(find_init, records, 274)                       \
  X(find_objects, session, 262)                    \
  X(find_objects, wanted, 266)                     \
  X(find_objects, window, 14)                      \
  X(find_objects, r_count, 262)                    \
  X(find_objects, r_handles, 266)                  \
  X(keyed_init_args, session, 262)                 \
  X(keyed_init_args, mechanism, 266)               \
  X(keyed_init_args, parameter_length, 270)        \
  X(keyed_init_args, key, 274)                     \
  X(keyed_init_args, parameter_length_again, 278)  \
  X(keyed_init_args, parameter, 282)               \
  X(digest_init_args, session, 262)                \
  X(digest_init_args, mechanism, 266)              \
  X(digest_init_args, parameter_length, 270)       \
  X(digest_init_args, parameter_length_again, 274) \
  X(digest_init_args, parameter, 278)              \
  X(data_args, session, 262)                       \
  X(data_args, length, 266)                        \
  X(data_args, length_again, 270)                  \
  X(data_args, data, 274)                          \
  X(verify_args, session, 262)                     \
  X(verify_args, data_length, 266)                 \
  X(verify_args, signature_length, 270)            \
  X(verify_args, total_length, 274)                \
  X(verify_args, data, 278)                        \
  X(status_last, length, 262)                      \
  X(status_last, bytes, 266)                       \
  X(status_last, rv, 1766)                         \
  X(status_first, rv, 262)                         \
  X(status_first, length, 266)                     \
  X(status_first, bytes, 270)                      \
  X(generate_key, session, 262)                    \
  X(generate_key, mechanism, 266)                  \
  X(generate_key, parameter_length, 270)           \
  X(generate_key, count, 274)                      \
  X(generate_key, area_length, 278)                \
  X(generate_key, area, 282)                       \
  X(generate_key, r_key, 262)                      \
  X(generate_pair, session, 262)                   \
  X(generate_pair, mechanism, 266)                 \
  X(generate_pair, parameter_length, 270)          \
  X(generate_pair, public_count, 274)              \
  X(generate_pair, private_count, 278)             \
  X(generate_pair, area_length, 282)               \
  X(generate_pair, area, 286)                      \
  X(generate_pair, r_public, 262)                  \
  X(generate_pair, r_private, 266)                 \
  X(wrap_key, session, 262)                        \
  X(wrap_key, mechanism, 266)                      \
  X(wrap_key, parameter_length, 270)               \
  X(wrap_key, wrapping_key, 274)                   \
  X(wrap_key, key, 278)                            \
  X(wrap_key, parameter_length_again, 282)         \
  X(wrap_key, parameter, 286)                      \
  X(unwrap_key, session, 262)                      \
  X(unwrap_key, mechanism, 266)                    \
  X(unwrap_key, parameter_length, 270)             \
  X(unwrap_key, unwrapping_key, 274)               \
  X(unwrap_key, wrapped_length, 278)               \
  X(unwrap_key, count, 282)                        \
  X(unwrap_key, area_length, 286)                  \
  X(unwrap_key, area, 290)                         \
  X(unwrap_key, r_key, 262)                        \
  X(derive_key, session, 262)                      \
  X(derive_key, mechanism, 266)                    \
  X(derive_key, parameter_length, 270)             \
  X(derive_key, base_key, 274)                     \
  X(derive_key, count, 278)                        \
  X(derive_key, area_length, 282)                  \
  X(derive_key, area, 286)                         \
  X(derive_key, r_key, 262)                        \
  X(random_args, session, 262)                     \
  X(random_args, length, 266)

namespace hexra::sim::p11::wire {

// Each row becomes a constant in wire. Being inline, it is the same object in every source file,
// so templates that take it by reference agree on it.
#define SIM_P11_CALL_CONSTANT(name, feature, sub, total, reply, rv) \
  inline constexpr Call name{feature, sub, total, reply, rv};
// The rows are expanded only here, so the names in them, such as kAdmin, are looked up inside
// wire, after their declarations.
SIM_P11_CALLS(SIM_P11_CALL_CONSTANT)
#undef SIM_P11_CALL_CONSTANT

#define SIM_P11_FIELD_CONSTANT(call, field, offset) \
  namespace call {                                  \
  inline constexpr std::size_t field = offset;      \
  }
SIM_P11_FIELDS(SIM_P11_FIELD_CONSTANT)
#undef SIM_P11_FIELD_CONSTANT

// The session (or slot) of the calls with one argument.
inline constexpr std::size_t kSessionArg = 262;

// The width of a 32-bit field, and of each entry of a list of them
// (mechanism types, object handles).
inline constexpr std::size_t kWordSize = 4;

// Text fields of the slot and token information, space padded.
inline constexpr std::size_t kDescriptionField = 64;
inline constexpr std::size_t kManufacturerField = 32;
inline constexpr std::size_t kModelField = 16;
inline constexpr std::size_t kSerialField = 16;

// An attribute record of a template area: type, value length, the value.
// Query records of C_GetAttributeValue are the first two (the length the
// caller has room for); the result records are whole records again.
namespace record {
// These offsets count from the start of the record, not of the frame. A record with a 4-byte value
// takes 12 bytes: type at 0, length at 4, value at 8 to 11.
inline constexpr std::size_t type = 0;
inline constexpr std::size_t length = 4;
inline constexpr std::size_t value = 8;
}  // namespace record

// ECDH1 derive parameters as flattened into the parameter area: the kdf, the
// shared data's length and bytes, then the public data's length and bytes.
namespace ecdh_params {
// Only these three offsets are fixed. The public data's length comes after the shared bytes, so
// derive_key works out its place: with 20 shared bytes it is at 28 and the public data at 32.
inline constexpr std::size_t kdf = 0;
inline constexpr std::size_t shared_length = 4;
inline constexpr std::size_t shared = 8;
}  // namespace ecdh_params

// Fields end where the CRC starts; areas end where the next field starts.
static_assert(kTag + kTagSize == kArgs);
// 266 + 64 = 330. A changed width or offset stops the build here instead of letting one text field
// run into the next.
static_assert(slot_info::r_description + kDescriptionField == slot_info::r_manufacturer);
static_assert(slot_info::r_manufacturer + kManufacturerField == slot_info::r_flags);
// This and the next three checks chain the token's text fields without a gap: 266, 298, 330, 346,
// then the flags at 362.
static_assert(token_info::r_label + kLabelField == token_info::r_manufacturer);
static_assert(token_info::r_manufacturer + kManufacturerField == token_info::r_model);
static_assert(token_info::r_model + kModelField == token_info::r_serial);
static_assert(token_info::r_serial + kSerialField == token_info::r_flags);
static_assert(init_token::label + kLabelField + kCrcSize == kInitToken.total);
// The PIN's length comes after its field, so the frame ends a word and the CRC after that offset:
// 394 + 4 + 2 = 400.
static_assert(init_pin::pin_len + 4 + kCrcSize == kInitPin.total);
static_assert(set_pin::new_len + 4 + kCrcSize == kSetPin.total);
// Four bytes longer than kInitPin because user_type comes before the PIN: 398 + 4 + 2 = 404.
static_assert(login::pin_len + 4 + kCrcSize == kLogin.total);
// 262 + 4 * 128 = 774. The reply has room for 128 types however many are listed, so the count
// keeps a fixed offset and the CK_RV follows at 778.
static_assert(mechanism_list::r_types + 4 * mechanism_list::r_room == mechanism_list::r_count);
// 274 + 1500 + 2 = 1776. find_init has its records at 274 too, and kFindObjectsInit the same
// length.
static_assert(create_object::records + kAreaMax + kCrcSize == kCreateObject.total);
static_assert(get_attributes::queries + kAreaMax + kCrcSize == kGetAttributeValue.total);
static_assert(set_attributes::records + kAreaMax + kCrcSize == kSetAttributeValue.total);
// 270 + 1500 = 1770, which is also the CK_RV offset in the call table: results may fill the area
// but must stop there.
static_assert(get_attributes::r_records + kAreaMax == get_attributes::r_records_end);
// 266 + 4 * 14 = 322, so one reply holds at most 14 handles. A larger window needs a longer reply
// and a later CK_RV.
static_assert(find_objects::r_handles + 4 * find_objects::window == kFindObjects.rv);
// 282 + 1500 + 2 = 1784. Only kSignInit is checked, but the verify, encrypt and decrypt inits have
// the same length, so a change here concerns them too.
static_assert(keyed_init_args::parameter + kAreaMax + kCrcSize == kSignInit.total);
// One word shorter than the keyed inits, as a digest has no key: 278 + 1500 + 2 = 1780.
static_assert(digest_init_args::parameter + kAreaMax + kCrcSize == kDigestInit.total);
// 274 + 1500 + 2 = 1776, which is also the request length of the updates and of the encrypt,
// decrypt and digest calls.
static_assert(data_args::data + kAreaMax + kCrcSize == kSignCall.total);
static_assert(verify_args::data + kAreaMax + kCrcSize == kVerifyCall.total);
// 266 + 1500 = 1766. output_last asserts that its call has the CK_RV at this offset, so a call
// with another layout does not compile with it.
static_assert(status_last::bytes + kAreaMax == status_last::rv);
// With the CK_RV first, the bytes start a word later: 270 + 1500 = 1770, and the 1772-byte reply
// has just the 2 CRC bytes after them.
static_assert(status_first::bytes + kAreaMax <= kEncryptUpdate.reply);
// The parameter and the records share these 1500 bytes, so a long parameter leaves less room for
// attributes: 282 + 1500 + 2 = 1784.
static_assert(generate_key::area + kAreaMax + kCrcSize == kGenerateKey.total);
// The second template adds a count but no area of its own: 286 + 1500 + 2 = 1788.
static_assert(generate_pair::area + kAreaMax + kCrcSize == kGenerateKeyPair.total);
// 286 + 1500 + 2 = 1788. The parameter has this area to itself, as wrapping takes no template.
static_assert(wrap_key::parameter + kAreaMax + kCrcSize == kWrapKey.total);
// The longest request in the table: 290 + 1500 + 2 = 1792. Parameter, wrapped key and records
// together must fit the 1500 bytes.
static_assert(unwrap_key::area + kAreaMax + kCrcSize == kUnwrapKey.total);
// 286 + 1500 + 2 = 1788. The flattened ECDH parameter takes its room from the same 1500 bytes as
// the records.
static_assert(derive_key::area + kAreaMax + kCrcSize == kDeriveKey.total);

}  // namespace hexra::sim::p11::wire
