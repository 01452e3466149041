#include <cstring>

#include "forwarding.h"
#include "hexra/link.h"
#include "hexra_p11_tag.h"
#include "unsettled.h"

static_assert(sizeof(HEXRA_P11_TAG) - 1 == 5, "the request tag is a five-letter word");

namespace hexra::p11 {

std::mutex &module_lock() noexcept {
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

std::size_t records_length(const CK_ATTRIBUTE *attrs, CK_ULONG n, std::size_t limit) noexcept {
  std::size_t sum = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    if (attrs[i].ulValueLen > limit) return limit + 1;
    sum += 8 + attrs[i].ulValueLen;
    if (sum > limit) return limit + 1;
  }
  return sum;
}

std::size_t put_records(std::uint8_t *at, const CK_ATTRIBUTE *attrs, CK_ULONG n) noexcept {
  std::size_t pos = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    put_u32(at, pos, attrs[i].type);
    put_u32(at, pos + 4, attrs[i].ulValueLen);
    pos += 8;
    if (attrs[i].pValue != nullptr && attrs[i].ulValueLen != 0) {
      std::memcpy(at + pos, attrs[i].pValue, attrs[i].ulValueLen);
    }
    pos += attrs[i].ulValueLen;
  }
  return pos;
}

}  // namespace hexra::p11
