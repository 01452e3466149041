// Objects, attributes and search (feature 0x0D). A process that has not
// logged in reaches public objects only (access.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "access.h"
#include "forwarding.h"
#include "hexra/link.h"
#include "process_state.h"

namespace {

using namespace hexra::p11;

// True for the types listed in ulong_attribute. C_GetAttributeValue relies on it twice, to size
// the query and to widen the answer, so both steps must go by the same list.
bool is_ulong_attribute(CK_ATTRIBUTE_TYPE type) noexcept {
  return std::find(std::begin(ulong_attribute), std::end(ulong_attribute), type) !=
         std::end(ulong_attribute);
}

// C_SetAttributeValue and C_FindObjectsInit: count, records length, records.
CK_RV send_template(const Call &call, std::uint16_t count_at, std::uint16_t length_at,
                    std::uint16_t records_at, const CK_ATTRIBUTE *tmpl, CK_ULONG n,
                    void (*fill)(std::uint8_t *, CK_ULONG, CK_ULONG), CK_ULONG a,
                    CK_ULONG b) noexcept {
  // Tested before records_length() is handed the template: a null one is accepted only with a
  // count of 0.
  if (n != 0 && tmpl == nullptr) return CKR_ARGUMENTS_BAD;
  if (records_length(tmpl, n, kAreaMax) > kAreaMax) return CKR_GENERAL_ERROR;
  std::uint8_t *frame = nullptr;
  const bool ok = send(call, frame, [&](std::uint8_t *f) {
    // The caller's own fields come from a plain function pointer, so a lambda passed as fill
    // cannot capture anything; the handles it needs travel as a and b.
    fill(f, a, b);
    put_u32(f, count_at, n);
    // The length field takes what put_records() returns, so it comes from the writing itself and
    // not from a second calculation.
    put_u32(f, length_at, put_records(f + records_at, tmpl, n));
  });
  return ok ? reply_rv(call, frame) : CKR_DEVICE_ERROR;
}

}  // namespace

extern "C" {

HEXRA_API CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    // An empty template may come with a null pointer, but phObject is required up front: otherwise
    // the object would be created and its handle lost.
    if ((ulCount != 0 && pTemplate == nullptr) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    // Has to precede the send, because put_records() below is given no limit of its own.
    if (records_length(pTemplate, ulCount, kAreaMax) > kAreaMax) return CKR_DATA_LEN_RANGE;
    // The whole template is judged before anything is sent, so a refusal here creates nothing on
    // the device.
    if (const CK_RV rv = may_create({{pTemplate, ulCount}}); rv != CKR_OK) return rv;
    std::uint8_t *frame = nullptr;
    const bool ok = send(kCreateObject, frame, [&](std::uint8_t *f) {
      put_u32(f, create_object::session, hSession);
      put_u32(f, create_object::count, ulCount);
      put_u32(f, create_object::records_length,
              put_records(f + create_object::records, pTemplate, ulCount));
    });
    if (!ok) return CKR_DEVICE_ERROR;
    const CK_RV rv = reply_rv(kCreateObject, frame);
    if (rv != CKR_OK) return rv;
    const CK_ULONG handle = get_u32(frame, create_object::r_object);
    // An OK status is not enough to accept the handle: kNoRoomHandle in its place is turned into
    // CKR_DEVICE_MEMORY and never reaches the caller.
    if (handle == kNoRoomHandle) return CKR_DEVICE_MEMORY;
    // The handle passes through keep_created() before the caller sees it. If that fails, its code
    // is returned and *phObject stays unwritten.
    if (const CK_RV kept = keep_created(hSession, {handle}); kept != CKR_OK) return kept;
    *phObject = handle;
    return CKR_OK;
  });
}

HEXRA_API CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    // The last argument is the handle error that suits this call; send_keyed_init passes
    // CKR_KEY_HANDLE_INVALID in the same place. The check comes before the send, so a refused
    // object is not destroyed.
    if (const CK_RV rv = may_use(hSession, hObject, CKR_OBJECT_HANDLE_INVALID); rv != CKR_OK) {
      return rv;
    }
    std::uint8_t *frame = nullptr;
    const bool ok = send_object_call(kDestroyObject, hSession, hObject, frame);
    return ok ? reply_rv(kDestroyObject, frame) : CKR_DEVICE_ERROR;
  });
}

HEXRA_API CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                CK_ULONG_PTR pulSize) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    if (const CK_RV rv = may_use(hSession, hObject, CKR_OBJECT_HANDLE_INVALID); rv != CKR_OK) {
      return rv;
    }
    std::uint8_t *frame = nullptr;
    const bool ok = send_object_call(kGetObjectSize, hSession, hObject, frame);
    if (!ok) return CKR_DEVICE_ERROR;
    *pulSize = get_u32(frame, object_call::r_size);
    return reply_rv(kGetObjectSize, frame);
  });
}

// The device answers one result record per query, each limited to the length
// asked for; records beyond the template or the reply area are never read and
// no value is copied beyond the caller's buffer.
HEXRA_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    // Each query takes 8 bytes, so this bound keeps 8 * ulCount from wrapping and the queries
    // within kAreaMax. Three attributes, for example, take 24 bytes.
    if (ulCount > kAreaMax / 8) return CKR_DATA_LEN_RANGE;
    if (const CK_RV rv = may_use(hSession, hObject, CKR_OBJECT_HANDLE_INVALID); rv != CKR_OK) {
      return rv;
    }
    std::uint8_t *frame = nullptr;
    const bool ok = send(kGetAttributeValue, frame, [&](std::uint8_t *f) {
      using namespace get_attributes;
      put_u32(f, session, hSession);
      put_u32(f, object, hObject);
      put_u32(f, count, ulCount);
      put_u32(f, queries_length, 8 * ulCount);
      for (CK_ULONG i = 0; i < ulCount; ++i) {
        // A 32-bit number is asked for whole even for a buffer too short for
        // it, which is then refused on its own below; a shorter query would
        // make the device refuse the whole call.
        CK_ULONG wanted = pTemplate[i].pValue != nullptr ? pTemplate[i].ulValueLen : 0;
        // A null pValue or an empty buffer keeps its 0, so a plain length query is not turned into
        // a request for the value. Only a non-zero length below kDeviceNumberSize is raised.
        if (wanted != 0 && is_ulong_attribute(pTemplate[i].type)) {
          wanted = std::max<CK_ULONG>(wanted, kDeviceNumberSize);
        }
        // A query is the type followed by the wanted length, 4 bytes each: the one at index 2
        // starts at offset 16 and has its length at 20.
        put_u32(f, queries + 8 * i, pTemplate[i].type);
        put_u32(f, queries + 8 * i + 4, wanted);
      }
    });
    if (!ok) return CKR_DEVICE_ERROR;
    const CK_RV rv = reply_rv(kGetAttributeValue, frame);
    if (rv != CKR_OK) return rv;
    // Even with an OK status the records are read only if this flag is set.
    if (get_u32(frame, get_attributes::r_flag) == 0) return CKR_ARGUMENTS_BAD;
    // The reply's count is capped by the template's: 5 results for 3 entries are read as 3. With
    // fewer results than entries, the remaining entries are left untouched.
    const CK_ULONG results = std::min<CK_ULONG>(get_u32(frame, get_attributes::r_count), ulCount);
    std::size_t at = get_attributes::r_records;
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < results; ++i) {
      CK_ATTRIBUTE &entry = pTemplate[i];
      // A record starts with 8 bytes of type and length, which must fit in the reply area before
      // they are read.
      if (at + 8 > get_attributes::r_records_end) return CKR_DEVICE_ERROR;
      const CK_ULONG type = get_u32(frame, at);
      const CK_ULONG length = get_u32(frame, at + 4);
      // The caller's buffer size has to be saved here, since the next line overwrites ulValueLen
      // with the device's length and the later checks still need the old value.
      const CK_ULONG room = entry.ulValueLen;
      entry.ulValueLen = length;
      // Results are matched to the template by position, so a different type means the two no
      // longer line up and the rest cannot be used.
      if (type != entry.type) return CKR_ATTRIBUTE_TYPE_INVALID;
      at += 8;
      const bool with_value = entry.pValue != nullptr && length != 0;
      // The header check above guarantees that at is no greater than r_records_end, so the
      // subtraction cannot wrap.
      if (with_value && length > get_attributes::r_records_end - at) return CKR_DEVICE_ERROR;
      const bool ulong_value = is_ulong_attribute(type);
      if (ulong_value) {
        // Widened to a CK_ULONG: a shorter buffer cannot hold it.
        entry.ulValueLen = sizeof(CK_ULONG);
        // Where CK_ULONG has 8 bytes, a 4-byte buffer ends up here: the entry is marked
        // unavailable, the call will return CKR_BUFFER_TOO_SMALL, and the loop goes on so that the
        // other attributes are still filled.
        if (entry.pValue != nullptr && room < sizeof(CK_ULONG)) {
          entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          result = CKR_BUFFER_TOO_SMALL;
          // The unused value must be stepped over, or the next header would be read from the
          // middle of it.
          if (with_value) at += length;
          continue;
        }
        // The device's number may be shorter than a CK_ULONG, so the bytes the copy does not reach
        // must be 0. On a little-endian machine a 4-byte 3 then reads as 3 in 8 bytes.
        if (entry.pValue != nullptr) std::memset(entry.pValue, 0, sizeof(CK_ULONG));
      }
      if (with_value) {
        // A number may fill one CK_ULONG, whose room was checked above; other values are held to
        // the size the caller gave, not to the one just stored in ulValueLen.
        if (length > (ulong_value ? sizeof(CK_ULONG) : room)) return CKR_DEVICE_ERROR;
        std::memcpy(entry.pValue, frame + at, length);
        at += length;
      }
    }
    return result;
  });
}

HEXRA_API CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    if (records_length(pTemplate, ulCount, kAreaMax) > kAreaMax) return CKR_GENERAL_ERROR;
    // New values go through the same check as a template for creation, so an attribute refused
    // there cannot be set afterwards on an existing object.
    if (const CK_RV rv = may_create({{pTemplate, ulCount}}); rv != CKR_OK) return rv;
    if (const CK_RV rv = may_use(hSession, hObject, CKR_OBJECT_HANDLE_INVALID); rv != CKR_OK) {
      return rv;
    }
    return send_template(
        kSetAttributeValue, set_attributes::count, set_attributes::records_length,
        set_attributes::records, pTemplate, ulCount,
        [](std::uint8_t *f, CK_ULONG session, CK_ULONG object) {
          put_u32(f, set_attributes::session, session);
          put_u32(f, set_attributes::object, object);
        },
        hSession, hObject);
  });
}

// Without this process's own login the device is asked for public objects
// only (CKA_PRIVATE false added to the template), and a search for private
// ones yields nothing.
HEXRA_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (ulCount != 0 && pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    Search how = Search::logged_in;
    // This vector and the flag below are declared outside the branch because pTemplate may point
    // into them until send_template() has copied the records.
    std::vector<CK_ATTRIBUTE> public_only;
    CK_BBOOL no = CK_FALSE;
    if (!logged_in()) {
      how = asks_private(pTemplate, ulCount) ? Search::hidden : Search::public_only;
      // A template that already names CKA_PRIVATE goes out unchanged, so the attribute is not sent
      // twice. Otherwise 2 attributes become 3, and an empty template becomes 1.
      if (!names_private(pTemplate, ulCount)) {
        public_only.assign(pTemplate, pTemplate + ulCount);
        public_only.push_back({CKA_PRIVATE, &no, sizeof no});
        pTemplate = public_only.data();
        ulCount = static_cast<CK_ULONG>(public_only.size());
      }
    }
    const CK_RV rv = send_template(
        kFindObjectsInit, find_init::count, find_init::records_length, find_init::records,
        pTemplate, ulCount,
        [](std::uint8_t *f, CK_ULONG session, CK_ULONG) {
          put_u32(f, find_init::session, session);
        },
        hSession, 0);
    // Recorded only once the device has accepted the search; C_FindObjects later consults it
    // through search_yields_nothing().
    if (rv == CKR_OK) begin_search(hSession, how);
    return rv;
  });
}

HEXRA_API CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                              CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    *pulObjectCount = 0;
    // A hidden search, or one begun while logged in and continued after logout, ends here as a
    // success with 0 objects, without asking the device.
    if (search_yields_nothing(hSession)) return CKR_OK;
    std::uint8_t *frame = nullptr;
    const bool ok = send(kFindObjects, frame, [&](std::uint8_t *f) {
      put_u32(f, find_objects::session, hSession);
      // One call asks for one window at most. A caller with more room gets the rest by calling
      // again until the count is 0.
      put_u32(f, find_objects::wanted, std::min<CK_ULONG>(ulMaxObjectCount, find_objects::window));
    });
    if (!ok) return CKR_DEVICE_ERROR;
    const CK_RV rv = reply_rv(kFindObjects, frame);
    if (rv != CKR_OK) return rv;
    const CK_ULONG count = get_u32(frame, find_objects::r_count);
    // Checked before the loop, as a larger count would write past phObject or read past the
    // handles in the reply.
    if (count > find_objects::window || count > ulMaxObjectCount) return CKR_BUFFER_TOO_SMALL;
    for (CK_ULONG i = 0; i < count; ++i) {
      phObject[i] = get_u32(frame, find_objects::r_handles + 4 * i);
    }
    *pulObjectCount = count;
    return CKR_OK;
  });
}

HEXRA_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    // The local record is dropped first, so it is gone even if the device call fails.
    end_search(hSession);
    return forward_handle(kFindObjectsFinal, hSession);
  });
}

}  // extern "C"
