/*
 * Decides whether a process that has not logged in may touch an object, by asking the device for
 * the object's CKA_PRIVATE. may_use asks before an operation, may_create looks at the caller's
 * templates alone, and keep_created asks once the device has made the objects. The questions
 * travel through the shared frame buffer, so a caller must run may_use before it builds its own
 * request, and must read what it needs from a reply before it calls keep_created.
 */
#include "access.h"

#include <algorithm>

#include "forwarding.h"
#include "process_state.h"

namespace hexra::p11 {

namespace {

// Asks the device for the object's CKA_PRIVATE (one query record, one byte
// wanted). CKR_OK with `is_private` set, or the device's status.
CK_RV ask_private(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool &is_private) noexcept {
  std::uint8_t *frame = nullptr;
  const bool ok = send(kGetAttributeValue, frame, [&](std::uint8_t *f) {
    using namespace get_attributes;
    put_u32(f, get_attributes::session, session);
    put_u32(f, get_attributes::object, object);
    put_u32(f, count, 1);
    // One query takes 8 bytes: the attribute type at offset 0 and the wanted value length at
    // offset 4.
    put_u32(f, queries_length, 8);
    put_u32(f, queries, CKA_PRIVATE);
    put_u32(f, queries + 4, sizeof(CK_BBOOL));
  });
  if (!ok) return CKR_DEVICE_ERROR;
  const CK_RV rv = reply_rv(kGetAttributeValue, frame);
  if (rv != CKR_OK) return rv;
  using namespace get_attributes;
  // Anything but one CKA_PRIVATE record of one byte is not an answer.
  if (get_u32(frame, r_flag) == 0 || get_u32(frame, r_count) != 1 ||
      get_u32(frame, r_records) != CKA_PRIVATE ||
      get_u32(frame, r_records + 4) != sizeof(CK_BBOOL)) {
    return CKR_DEVICE_ERROR;
  }
  // The value follows the record's type and length words, hence offset 8.
  is_private = frame[r_records + 8] != CK_FALSE;
  return CKR_OK;
}

const CK_ATTRIBUTE *private_attribute(const CK_ATTRIBUTE *tmpl, CK_ULONG n) noexcept {
  if (tmpl == nullptr) return nullptr;
  const CK_ATTRIBUTE *end = tmpl + n;
  const CK_ATTRIBUTE *at =
      std::find_if(tmpl, end, [](const CK_ATTRIBUTE &a) { return a.type == CKA_PRIVATE; });
  return at != end ? at : nullptr;
}

}  // namespace

CK_RV may_use(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_RV invalid_handle) noexcept {
  if (logged_in()) return CKR_OK;
  bool is_private = true;
  const CK_RV rv = ask_private(session, object, is_private);
  // This one status is translated, so that C_WrapKey can report a bad wrapping key and a bad key
  // to wrap with different codes.
  if (rv == CKR_OBJECT_HANDLE_INVALID) return invalid_handle;
  if (rv != CKR_OK) return rv;
  return is_private ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

bool names_private(const CK_ATTRIBUTE *tmpl, CK_ULONG n) noexcept {
  return private_attribute(tmpl, n) != nullptr;
}

bool asks_private(const CK_ATTRIBUTE *tmpl, CK_ULONG n) noexcept {
  const CK_ATTRIBUTE *a = private_attribute(tmpl, n);
  // A CKA_PRIVATE without a value does not count as asking; names_private still reports it.
  if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0) return false;
  const auto *value = static_cast<const CK_BYTE *>(a->pValue);
  // Looks at the whole value, so one longer than a CK_BBOOL counts as true when any of its bytes
  // is nonzero.
  return std::any_of(value, value + a->ulValueLen, [](CK_BYTE b) { return b != 0; });
}

CK_RV may_create(
    std::initializer_list<std::pair<const CK_ATTRIBUTE *, CK_ULONG>> templates) noexcept {
  if (logged_in()) return CKR_OK;
  for (const auto &[tmpl, n] : templates) {
    if (asks_private(tmpl, n)) return CKR_USER_NOT_LOGGED_IN;
  }
  return CKR_OK;
}

CK_RV keep_created(CK_SESSION_HANDLE session,
                   std::initializer_list<CK_OBJECT_HANDLE> objects) noexcept {
  if (logged_in()) return CKR_OK;
  bool keep = true;
  for (CK_OBJECT_HANDLE object : objects) {
    bool is_private = true;
    // An object the device cannot say is public is taken as private.
    if (ask_private(session, object, is_private) != CKR_OK || is_private) keep = false;
  }
  if (keep) return CKR_OK;
  // The objects stand or fall together: for a pair with handles 7 and 8 where 8 came out private,
  // 7 is destroyed as well.
  for (CK_OBJECT_HANDLE object : objects) {
    std::uint8_t *frame = nullptr;
    send_object_call(kDestroyObject, session, object, frame);
  }
  return CKR_USER_NOT_LOGGED_IN;
}

}  // namespace hexra::p11
