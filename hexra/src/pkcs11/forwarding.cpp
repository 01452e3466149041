/*
 * Builds and exchanges the requests of forwarded calls and encodes attribute templates into them.
 * A request passes through begin_request, a fill step and exchange, and the reply lands in the
 * same frame, so request fields needed later must be read before sending. records_length and
 * put_records form a pair: the first bounds the size, the second writes without checking any
 * limit. Both take value widths from wire_value_length, which keeps the measured and the written
 * size equal.
 */
#include <algorithm>
#include <cstring>
#include <iterator>

#include "forwarding.h"
#include "hexra/link.h"
#include "hexra_p11_tag.h"
#include "unsettled.h"

// sizeof counts the literal's terminating null, so five letters give 6 - 1 = 5; begin_request
// copies the same count and leaves the null out.
static_assert(sizeof(HEXRA_P11_TAG) - 1 == 5, "the request tag is a five-letter word");

namespace hexra::p11 {

std::mutex &module_lock() noexcept {
  // A function-local static is constructed at first use, and C++ makes that construction
  // thread-safe, so the first callers may race for it.
  static std::mutex lock;
  return lock;
}

void clear_frame() noexcept { wipe(cmd_buf_ptr_get(), HEXRA_FRAME_BUF_SIZE); }

std::uint8_t *begin_request(const Call &call) noexcept {
  std::uint8_t *frame =
      envelope::begin(envelope::Area::kZeroed, call.total, kCommand, call.feature, call.sub);
  std::memcpy(frame + kTag, HEXRA_P11_TAG, sizeof(HEXRA_P11_TAG) - 1);
  return frame;
}

bool exchange(const Call &call, std::uint8_t *frame) noexcept {
  const CK_ULONG session = get_u32(frame, kSessionArg);  // the reply overwrites it
  if (envelope::send(frame, call.reply, puf_cmd_execution) == SUCCESS) return true;
  // A failed exchange does not tell whether the device performed the call, so the feature and
  // session are recorded.
  mark_unsettled(call.feature, session);
  return false;
}

bool send_object_call(const Call &call, CK_ULONG session, CK_ULONG object,
                      std::uint8_t *&frame) noexcept {
  return send(call, frame, [&](std::uint8_t *f) {
    put_u32(f, object_call::session, session);
    put_u32(f, object_call::object, object);
  });
}

CK_RV forward_handle(const Call &call, CK_ULONG handle) noexcept {
  std::uint8_t *frame = nullptr;
  if (!send(call, frame, [&](std::uint8_t *f) { put_u32(f, kSessionArg, handle); })) {
    return CKR_DEVICE_ERROR;
  }
  return reply_rv(call, frame);
}

namespace {

// The attributes whose value is one CK_ULONG.
constexpr CK_ATTRIBUTE_TYPE kNumberAttributes[] = {
    CKA_CLASS,
    CKA_CERTIFICATE_TYPE,
    CKA_CERTIFICATE_CATEGORY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN,
    CKA_NAME_HASH_ALGORITHM,
    CKA_KEY_TYPE,
    CKA_MODULUS_BITS,
    CKA_VALUE_BITS,
    CKA_VALUE_LEN,
    CKA_KEY_GEN_MECHANISM,
    CKA_PRIME_BITS,
    CKA_SUB_PRIME_BITS,
    CKA_MECHANISM_TYPE,
    CKA_HW_FEATURE_TYPE,
    CKA_PIXEL_X,
    CKA_PIXEL_Y,
    CKA_RESOLUTION,
    CKA_CHAR_ROWS,
    CKA_CHAR_COLUMNS,
    CKA_BITS_PER_PIXEL,
    CKA_OTP_FORMAT,
    CKA_OTP_LENGTH,
    CKA_OTP_TIME_INTERVAL,
    CKA_OTP_CHALLENGE_REQUIREMENT,
    CKA_OTP_TIME_REQUIREMENT,
    CKA_OTP_COUNTER_REQUIREMENT,
    CKA_OTP_PIN_REQUIREMENT,
};

// A number value goes out at the token's width whatever the width of this
// platform's CK_ULONG (32 bits on Windows): zero bits above it, so the
// record's bytes are the same on every platform.
std::size_t wire_value_length(const CK_ATTRIBUTE &a) noexcept {
  // Where CK_ULONG has 4 bytes, a 4-byte CKA_CLASS value goes out as 8; a listed attribute with
  // another length keeps the length it was given.
  if (sizeof(CK_ULONG) < kTokenUlongSize && a.ulValueLen == sizeof(CK_ULONG) &&
      std::find(std::begin(kNumberAttributes), std::end(kNumberAttributes), a.type) !=
          std::end(kNumberAttributes)) {
    return kTokenUlongSize;
  }
  return a.ulValueLen;
}

}  // namespace

std::size_t records_length(const CK_ATTRIBUTE *attrs, CK_ULONG n, std::size_t limit) noexcept {
  std::size_t sum = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    // Tested before the addition: where CK_ULONG is as wide as size_t, a length of all one bits
    // plus 8 would wrap to 7 and pass as small.
    if (attrs[i].ulValueLen > limit) return limit + 1;
    sum += 8 + wire_value_length(attrs[i]);
    if (sum > limit) return limit + 1;
  }
  return sum;
}

std::size_t put_records(std::uint8_t *at, const CK_ATTRIBUTE *attrs, CK_ULONG n) noexcept {
  std::size_t pos = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    const std::size_t length = wire_value_length(attrs[i]);
    put_u32(at, pos, attrs[i].type);
    put_u32(at, pos + 4, length);
    pos += 8;
    // A null value with a nonzero length still takes up its space in the record; nothing is copied
    // there.
    if (attrs[i].pValue != nullptr && attrs[i].ulValueLen != 0) {
      std::memcpy(at + pos, attrs[i].pValue, attrs[i].ulValueLen);
      // Fills the widened part: a 4-byte number sent as 8 gets four zero bytes after it, and for
      // equal widths the count is 0.
      std::memset(at + pos + attrs[i].ulValueLen, 0, length - attrs[i].ulValueLen);
    }
    pos += length;
  }
  return pos;
}

}  // namespace hexra::p11
