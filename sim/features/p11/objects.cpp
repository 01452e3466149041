// Feature 0x0D: objects, their attributes and search.
#include <algorithm>
#include <array>
#include <vector>

#include <openssl/crypto.h>

#include "features/p11/handlers.h"

namespace hexra::sim::p11 {

namespace {

// The token's error code goes back in the normal reply with an object handle of 0. On success the
// host gets the number from issue_object in place of the token's own handle.
Bytes create_object(const Call &call, const Fields &fields) {
  namespace at = wire::create_object;
  constexpr auto reply = handle_reply<wire::kCreateObject, at::r_object>;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  Template t = template_at(records_at(fields, at::records, fields.u32(at::records_length)),
                           fields.u32(at::count));
  CK_OBJECT_HANDLE inner = 0;
  CK_RV rv = call.token.C_CreateObject(session, t.data(), t.size(), &inner);
  if (rv != CKR_OK) {
    return reply(rv, 0);
  }
  return reply(CKR_OK, issue_object(call, session, inner));
}

Bytes destroy_object(const Call &call, const Fields &fields) {
  namespace at = wire::object_call;
  CK_RV rv = call.token.C_DestroyObject(session_at(call, fields, at::session),
                                        object_at(call, fields, at::object));
  // The handle is dropped only once the token has destroyed the object; after a failure the host
  // can still use it. The table is keyed by the number from the request, while the token was given
  // the handle that object_at found for it.
  if (rv == CKR_OK) {
    call.device.objects.drop(fields.u32(at::object));
  }
  return rv_reply<wire::kDestroyObject>(rv);
}

Bytes get_object_size(const Call &call, const Fields &fields) {
  namespace at = wire::object_call;
  // Starting at 0 gives a failed call that leaves the size untouched a defined value to send
  // beside its error code.
  CK_ULONG size = 0;
  CK_RV rv = call.token.C_GetObjectSize(session_at(call, fields, at::session),
                                        object_at(call, fields, at::object), &size);
  return handle_reply<wire::kGetObjectSize, at::r_size>(rv, count32(size));
}

// Result records for the query records: each value no longer than the length
// asked for (a longer one fails the call with CKR_BUFFER_TOO_SMALL), the
// narrowed types as 4 bytes, and no value bytes where none were asked for.
Bytes get_attribute_value(const Call &call, const Fields &fields) {
  namespace args = wire::get_attributes;
  namespace record = wire::record;
  CK_SESSION_HANDLE session = session_at(call, fields, args::session);
  CK_OBJECT_HANDLE object = object_at(call, fields, args::object);
  std::uint32_t count = fields.u32(args::count);
  // The product is taken in 64 bits so that a huge count cannot wrap round to a small one. The
  // check comes before the vectors are sized, which bounds the memory a request can ask for.
  if (static_cast<std::uint64_t>(count) * record::value > wire::kAreaMax) {
    throw Refusal{CKR_ARGUMENTS_BAD};
  }
  std::vector<CK_ATTRIBUTE> query(count);
  std::vector<std::uint32_t> wanted(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A query record is only a type and a length, with no value after it, so record i starts
    // exactly i times record::value after the first.
    const std::size_t query_at = args::queries + record::value * i;
    query[i] = {fields.u32(query_at + record::type), nullptr, 0};
    wanted[i] = fields.u32(query_at + record::length);
  }
  // The first of two passes: with null value pointers the token fills in only the length of each
  // attribute.
  CK_RV rv = call.token.C_GetAttributeValue(session, object, query.data(), count);
  // One attribute that the token will not give fails the whole call. The lengths are used only
  // after this check, since PKCS #11 marks an unavailable attribute with a length of all one bits,
  // which must not reach the resize below.
  if (rv != CKR_OK) {
    throw Refusal{rv};
  }
  std::vector<Bytes> values(count);
  // Each buffer gets exactly the length just reported, and ulValueLen stays in place as its
  // capacity for the second pass. The buffers must not be resized before that pass, because the
  // query holds raw pointers into them.
  for (std::uint32_t i = 0; i < count; ++i) {
    values[i].resize(query[i].ulValueLen);
    query[i].pValue = values[i].empty() ? nullptr : values[i].data();
  }
  rv = call.token.C_GetAttributeValue(session, object, query.data(), count);
  if (rv != CKR_OK) {
    throw Refusal{rv};
  }
  Out out(wire::kGetAttributeValue.reply);
  std::size_t at = args::r_records;
  const std::size_t end = args::r_records_end;
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes &value = values[i];
    // Narrowing comes before the length checks, so a host that asks for 4 bytes is not refused for
    // an 8-byte CK_ULONG. The leading bytes are kept: on a little-endian machine the value 3,
    // stored as 03 and seven zero bytes, becomes 03 00 00 00.
    if (narrowed(query[i].type) && value.size() == sizeof(CK_ULONG)) {
      value.resize(wire::kWordSize);
    }
    // A wanted length of 0 asks for the size alone. For a 16-byte value, wanted 0 gives a record
    // with length 16 and no bytes, wanted 32 gives length 16 and the 16 bytes, and wanted 8 is
    // refused.
    bool with_value = wanted[i] != 0 && !value.empty();
    if (with_value && value.size() > wanted[i]) {
      throw Refusal{CKR_BUFFER_TOO_SMALL};
    }
    // The room is checked for header and value together before either is written, so `at` does not
    // pass `end` and the unsigned subtraction cannot wrap on the next round.
    if (end - at < record::value + (with_value ? value.size() : 0)) {
      throw Refusal{CKR_BUFFER_TOO_SMALL};
    }
    out.u32(at + record::type, query[i].type);
    out.u32(at + record::length, value.size());
    at += record::value;
    if (with_value) {
      out.bytes(at, value);
      at += value.size();
    }
    // OPENSSL_cleanse is used in place of memset because a compiler may leave out a plain write to
    // memory that is about to be freed.
    OPENSSL_cleanse(value.data(), value.size());
  }
  // Every query has a record by now, since any that could not be answered has thrown, so the count
  // is the one from the request.
  out.u32(args::r_count, count);
  out.u32(args::r_flag, 1);
  out.u32(wire::kGetAttributeValue.rv, CKR_OK);
  return out.take();
}

// The template is a local that lives until the token call returns, so the attributes handed over
// by t.data() stay in place during the call.
Bytes set_attribute_value(const Call &call, const Fields &fields) {
  namespace at = wire::set_attributes;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  CK_OBJECT_HANDLE object = object_at(call, fields, at::object);
  Template t = template_at(records_at(fields, at::records, fields.u32(at::records_length)),
                           fields.u32(at::count));
  return rv_reply<wire::kSetAttributeValue>(
      call.token.C_SetAttributeValue(session, object, t.data(), t.size()));
}

// PKCS #11 keeps the search in the session itself: find_objects continues it from call to call and
// find_objects_final ends it. Nothing about the search is stored on this side.
Bytes find_objects_init(const Call &call, const Fields &fields) {
  namespace at = wire::find_init;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  Template t = template_at(records_at(fields, at::records, fields.u32(at::records_length)),
                           fields.u32(at::count));
  return rv_reply<wire::kFindObjectsInit>(
      call.token.C_FindObjectsInit(session, t.data(), t.size()));
}

Bytes find_objects(const Call &call, const Fields &fields) {
  namespace at = wire::find_objects;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  // The host's number is capped at the size of the array and of the reply's handle area. A request
  // for twice the window gets at most one window of handles, and the host calls again for the
  // rest.
  CK_ULONG most = std::min<CK_ULONG>(fields.u32(at::wanted), at::window);
  std::array<CK_OBJECT_HANDLE, at::window> found{};
  CK_ULONG count = 0;
  CK_RV rv = call.token.C_FindObjects(session, found.data(), most, &count);
  if (rv != CKR_OK) {
    throw Refusal{rv};
  }
  Out out(wire::kFindObjects.reply);
  std::size_t shown = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    // Each token handle is exchanged for a device handle before it goes out. If the table is full
    // the whole call is refused, so the host does not mistake a shortened list for a complete one.
    std::uint32_t handle = call.device.objects.issue(found[i]);
    if (handle == kNoRoom) {
      throw Refusal{CKR_DEVICE_MEMORY};
    }
    out.u32(at::r_handles + wire::kWordSize * shown++, handle);
  }
  // A count of 0 is a normal answer and, in PKCS #11, tells the host that the search has no more
  // objects.
  out.u32(at::r_count, shown);
  out.u32(wire::kFindObjects.rv, CKR_OK);
  return out.take();
}

Bytes find_objects_final(const Call &call, const Fields &fields) {
  return rv_reply<wire::kFindObjectsFinal>(
      call.token.C_FindObjectsFinal(session_at(call, fields, wire::kSessionArg)));
}

// Each entry names its wire call both for the layout and for the failure reply, and the two must
// agree. Calls that return a handle or size use handle_failed, so their failures have the same
// shape as their successes; the others use rv_reply.
constexpr EngineCommand kObjectCommands[] = {
    command(
        wire::kCreateObject,
        guarded<create_object, handle_failed<wire::kCreateObject, wire::create_object::r_object>>),
    command(wire::kDestroyObject, guarded<destroy_object, rv_reply<wire::kDestroyObject>>),
    command(
        wire::kGetObjectSize,
        guarded<get_object_size, handle_failed<wire::kGetObjectSize, wire::object_call::r_size>>),
    command(wire::kGetAttributeValue,
            guarded<get_attribute_value, rv_reply<wire::kGetAttributeValue>>),
    command(wire::kSetAttributeValue,
            guarded<set_attribute_value, rv_reply<wire::kSetAttributeValue>>),
    command(wire::kFindObjectsInit, guarded<find_objects_init, rv_reply<wire::kFindObjectsInit>>),
    command(wire::kFindObjects, guarded<find_objects, rv_reply<wire::kFindObjects>>),
    command(wire::kFindObjectsFinal,
            guarded<find_objects_final, rv_reply<wire::kFindObjectsFinal>>),
};

}  // namespace

void register_objects(Dispatcher &dispatcher) {
  dispatcher.add(wire::kObjects, handle<kObjectCommands>);
}

}  // namespace hexra::sim::p11
