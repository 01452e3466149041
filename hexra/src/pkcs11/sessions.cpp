// Token and PIN administration (feature 0x0A), sessions and login (0x0B).
// PIN texts travel in 128-byte fields and are wiped from the frame buffer
// once the exchange is over, whatever its outcome.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hexra/link.h"
#include "module.h"

namespace {

using namespace hexra::p11;

// Characters of a text before its first NUL, counting at most `limit`: PINs
// and labels come with their length (or the label's fixed 32 bytes) and no
// terminator, so nothing past `limit` is read.
std::size_t text_length(const CK_UTF8CHAR *text, std::size_t limit) noexcept {
  std::size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

// A PIN field: at most `length` characters, stopping at a NUL.
void put_pin(std::uint8_t *frame, std::size_t offset, const CK_UTF8CHAR *pin,
             CK_ULONG length) noexcept {
  for (CK_ULONG i = 0; i < length && i < kPinField && pin[i] != 0; ++i) frame[offset + i] = pin[i];
}

// The exchange of a request carrying PIN fields; the fields are zeroed
// afterwards.
template <class Fill>
CK_RV send_with_pins(const Call &call, std::initializer_list<std::uint16_t> pin_fields,
                     Fill &&fill) noexcept {
  std::uint8_t *frame = nullptr;
  const bool ok = send(call, frame, fill);
  for (std::uint16_t field : pin_fields) wipe(frame + field, kPinField);
  return ok ? reply_rv(call, frame) : CKR_DEVICE_ERROR;
}

// Sessions this process opened and has not closed yet. A child after fork()
// inherits the list but not the sessions: they belong to `owner`.
struct OwnSessions {
  pid_t owner = 0;
  std::vector<CK_SESSION_HANDLE> handles;
};

OwnSessions &own_sessions() noexcept {
  static OwnSessions own;
  if (own.owner != getpid()) {
    own.owner = getpid();
    own.handles.clear();
  }
  return own;
}

// Many applications end with exit() and no C_Finalize. Registered after the
// first session was opened, so everything an exchange uses is still alive
// when it runs (at exit, or when the module is unloaded).
void close_at_exit() noexcept {
  std::unique_lock<std::mutex> hold(module_lock(), std::try_to_lock);
  if (!hold.owns_lock()) return;  // another thread is still in a call
  hexra::p11::close_own_sessions();
  clear_frame();
}

void remember_session(CK_SESSION_HANDLE session) {
  auto &handles = own_sessions().handles;  // constructed before the handler is registered
  static const bool registered = std::atexit(close_at_exit) == 0;
  (void)registered;
  handles.push_back(session);
}

void forget_session(CK_SESSION_HANDLE session) noexcept {
  auto &handles = own_sessions().handles;
  handles.erase(std::remove(handles.begin(), handles.end(), session), handles.end());
}

}  // namespace

namespace hexra::p11 {

void close_own_sessions() noexcept {
  auto &handles = own_sessions().handles;
  if (initialised()) {
    for (CK_SESSION_HANDLE session : handles) forward_handle(kCloseSession, session);
  }
  handles.clear();
}

}  // namespace hexra::p11

extern "C" {

HEXRA_API CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                            CK_UTF8CHAR_PTR pLabel) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    if (pPin == nullptr || pLabel == nullptr || ulPinLen > kPinField) return CKR_ARGUMENTS_BAD;
    const std::size_t label_length = text_length(pLabel, kLabelField);
    return send_with_pins(kInitToken, {init_token::pin}, [&](std::uint8_t *f) {
      put32(f, init_token::slot, slotID);
      put_pin(f, init_token::pin, pPin, ulPinLen);
      put32(f, init_token::pin_len, ulPinLen);
      std::memset(f + init_token::label, ' ', kLabelField);
      std::memcpy(f + init_token::label, pLabel, label_length);
    });
  });
}

HEXRA_API CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pPin == nullptr || ulPinLen > kPinField) return CKR_ARGUMENTS_BAD;
    return send_with_pins(kInitPin, {init_pin::pin}, [&](std::uint8_t *f) {
      put32(f, init_pin::session, hSession);
      put_pin(f, init_pin::pin, pPin, ulPinLen);
      put32(f, init_pin::pin_len, ulPinLen);
    });
  });
}

HEXRA_API CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pOldPin == nullptr || pNewPin == nullptr || ulNewLen > kPinField || ulOldLen > kPinField) {
      return CKR_ARGUMENTS_BAD;
    }
    return send_with_pins(kSetPin, {set_pin::old_pin, set_pin::new_pin}, [&](std::uint8_t *f) {
      put32(f, set_pin::session, hSession);
      put_pin(f, set_pin::old_pin, pOldPin, ulOldLen);
      put32(f, set_pin::old_len, ulOldLen);
      put_pin(f, set_pin::new_pin, pNewPin, ulNewLen);
      put32(f, set_pin::new_len, ulNewLen);
    });
  });
}

HEXRA_API CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                              CK_NOTIFY /*Notify*/, CK_SESSION_HANDLE_PTR phSession) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    std::uint8_t *frame = nullptr;
    if (!send(kOpenSession, frame,
              [&](std::uint8_t *f) { put64(f, open_session::flags, flags); })) {
      return CKR_DEVICE_ERROR;
    }
    *phSession = get32(frame, open_session::r_session);
    const CK_RV rv = reply_rv(kOpenSession, frame);
    if (rv == CKR_OK) remember_session(*phSession);
    return rv;
  });
}

HEXRA_API CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv = forward_handle(kCloseSession, hSession);
    if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) {
      forget_session(hSession);
    }
    return rv;
  });
}

// Sent even before C_Initialize.
HEXRA_API CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return locked([&]() -> CK_RV {
    const CK_RV rv = forward_handle(kCloseAllSessions, slotID);
    if (rv == CKR_OK) own_sessions().handles.clear();
    return rv;
  });
}

HEXRA_API CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::uint8_t *frame = nullptr;
    if (!send(kGetSessionInfo, frame, [&](std::uint8_t *f) { put32(f, kSessionArg, hSession); })) {
      return CKR_DEVICE_ERROR;
    }
    pInfo->slotID = get32(frame, session_info::r_slot);
    pInfo->state = get32(frame, session_info::r_state);
    pInfo->flags = get32(frame, session_info::r_flags);
    pInfo->ulDeviceError = get32(frame, session_info::r_device_error);
    return reply_rv(kGetSessionInfo, frame);
  });
}

HEXRA_API CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                        CK_ULONG ulPinLen) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pPin == nullptr || ulPinLen > kPinField) return CKR_ARGUMENTS_BAD;
    // At least two characters, and no NUL among the ulPinLen.
    const std::size_t text = text_length(pPin, ulPinLen);
    if (text < 2 || text < ulPinLen) return CKR_ARGUMENTS_BAD;
    return send_with_pins(kLogin, {login::pin}, [&](std::uint8_t *f) {
      put32(f, login::session, hSession);
      put32(f, login::user_type, userType);
      put_pin(f, login::pin, pPin, ulPinLen);
      put32(f, login::pin_len, ulPinLen);
    });
  });
}

HEXRA_API CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return forward_handle(kLogout, hSession);
  });
}

}  // extern "C"
