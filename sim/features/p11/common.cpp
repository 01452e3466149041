// Handles, slots and PINs read from a request, for every PKCS#11 handler.
#include <optional>

#include "features/p11/handlers.h"

namespace hexra::sim::p11 {

// Turns request fields into values the PKCS#11 handlers can pass to the token library. call_of
// bundles the library, the device's state and the store, and the lookups use that bundle to
// replace a wire handle with the library's own. A value that cannot be resolved becomes a Refusal
// carrying a PKCS#11 return code.
Call call_of(FeatureContext &context) {
  return {token_library(context.state), engine::device_local<Device>(context.state), context.state};
}

CK_SESSION_HANDLE session_at(const Call &call, const Fields &fields, std::size_t at) {
  std::optional<CK_ULONG> inner = call.device.sessions.find(fields.u32(at));
  if (!inner) {
    throw Refusal{CKR_SESSION_HANDLE_INVALID};
  }
  return *inner;
}

CK_OBJECT_HANDLE object_at(const Call &call, const Fields &fields, std::size_t at, CK_RV unknown) {
  std::optional<CK_ULONG> inner = call.device.objects.find(fields.u32(at));
  if (!inner) {
    throw Refusal{unknown};
  }
  return *inner;
}

void check_slot(const Fields &fields, std::size_t at) {
  if (fields.u32(at) != kSlotId) {
    throw Refusal{CKR_SLOT_ID_INVALID};
  }
}

CK_SLOT_ID token_slot(const Call &call) {
  std::optional<CK_SLOT_ID> slot = device_slot(call.store, call.device);
  if (!slot) {
    throw Refusal{CKR_TOKEN_NOT_RECOGNIZED};
  }
  return *slot;
}

SecretBytes pin_at(const Fields &fields, std::size_t field, std::size_t length) {
  std::uint32_t count = fields.u32(length);
  // Checked before the bytes are taken, so the PIN cannot reach past its field.
  if (count > wire::kPinField) {
    throw Refusal{CKR_PIN_LEN_RANGE};
  }
  return SecretBytes(fields.bytes(field, count));
}

std::uint32_t count32(CK_ULONG value) {
  // Saturates instead of wrapping: 0x100000005 becomes 0xFFFFFFFF, not 5.
  return value > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(value);
}

std::uint32_t issue_object(const Call &call, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE inner) {
  std::uint32_t handle = call.device.objects.issue(inner);
  // Without a wire handle the caller could never reach the object, so it is destroyed. kNoRoom is
  // still returned and callers must test for it.
  if (handle == kNoRoom) {
    call.token.C_DestroyObject(session, inner);
  }
  return handle;
}

}  // namespace hexra::sim::p11
