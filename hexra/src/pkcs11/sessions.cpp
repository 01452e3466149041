// Token and PIN administration (feature 0x0A), sessions and login (0x0B).
// PIN texts travel in 128-byte fields and are wiped from the frame buffer
// once the exchange is over, whatever its outcome. Sessions and the login
// are this process's own (process_state.h): a handle it did not open is
// CKR_SESSION_HANDLE_INVALID without a request, and its C_Logout (of the
// user) and C_CloseAllSessions leave other applications' login and sessions
// alone.
#include <cstdlib>
#include <cstring>

#include "forwarding.h"
#include "held.h"
#include "hexra/link.h"
#include "process_state.h"

namespace {

using namespace hexra::p11;

// Characters of a text of `size` bytes before its first NUL: nothing past
// the caller's length is read (PINs and labels need no terminating NUL).
std::size_t text_length(const CK_UTF8CHAR *text, std::size_t size) noexcept {
  std::size_t n = 0;
  while (n < size && text[n] != 0) ++n;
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

CK_RV send_set_pin(CK_SESSION_HANDLE session, const CK_UTF8CHAR *old_pin, CK_ULONG old_len,
                   const CK_UTF8CHAR *new_pin, CK_ULONG new_len) noexcept {
  return send_with_pins(kSetPin, {set_pin::old_pin, set_pin::new_pin}, [&](std::uint8_t *f) {
    put_u32(f, set_pin::session, session);
    put_pin(f, set_pin::old_pin, old_pin, old_len);
    put_u32(f, set_pin::old_len, old_len);
    put_pin(f, set_pin::new_pin, new_pin, new_len);
    put_u32(f, set_pin::new_len, new_len);
  });
}

// A session opened on the device: its handle in `session`, the device's
// CK_RV returned.
CK_RV send_open(CK_FLAGS flags, CK_SESSION_HANDLE &session) noexcept {
  std::uint8_t *frame = nullptr;
  if (!send(kOpenSession, frame,
            [&](std::uint8_t *f) { put_u64(f, open_session::flags, flags); })) {
    return CKR_DEVICE_ERROR;
  }
  session = get_u32(frame, open_session::r_session);
  return reply_rv(kOpenSession, frame);
}

// The device is logged in for another application and so did not look at
// this PIN. C_SetPIN with the PIN as both the old and the new one makes the
// device check it against the PIN of the user logged in, while that login,
// its sessions, their object handles and running operations stay as they
// are, and the PIN stays what it was; a wrong PIN counts as a wrong PIN.
// (Logging the device out and in again would check it too, but drops the
// other applications' handles to private objects.) C_SetPIN needs a
// read-write session: the caller's when it is one, else one opened for the
// check and closed after it.
CK_RV prove_pin(CK_SESSION_HANDLE session, const CK_UTF8CHAR *pin, CK_ULONG length) noexcept {
  CK_SESSION_HANDLE rw = session;
  const bool temporary = !read_write(session);
  if (temporary) {
    if (const CK_RV rv = send_open(CKF_SERIAL_SESSION | CKF_RW_SESSION, rw); rv != CKR_OK) {
      return rv;
    }
  }
  const CK_RV rv = send_set_pin(rw, pin, length, pin, length);
  if (temporary) forward_handle(kCloseSession, rw);
  return rv;
}

Login login_of(CK_USER_TYPE user) noexcept {
  if (user == CKU_USER) return Login::user;
  if (user == CKU_SO) return Login::so;
  return Login::none;
}

// The session state as this process may see it: the public one of the same
// kind while it has not logged in itself.
CK_STATE own_view(CK_STATE state) noexcept {
  if (logged_in()) return state;
  switch (state) {
    case CKS_RO_USER_FUNCTIONS: return CKS_RO_PUBLIC_SESSION;
    case CKS_RW_USER_FUNCTIONS:
    case CKS_RW_SO_FUNCTIONS: return CKS_RW_PUBLIC_SESSION;
    default: return state;
  }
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

void remember(CK_SESSION_HANDLE session, CK_FLAGS flags) {
  // What the handler uses is constructed before it is registered, so it is
  // destroyed only after the handler ran (at exit, or at the library's
  // unload).
  static const bool registered = [] {
    drop_all_outputs();
    (void)logged_in();
    return std::atexit(close_at_exit) == 0;
  }();
  (void)registered;
  remember_session(session, (flags & CKF_RW_SESSION) != 0);
}

}  // namespace

namespace hexra::p11 {

CK_RV close_own_sessions() noexcept {
  CK_RV result = CKR_OK;
  if (initialised()) {
    try {
      for (CK_SESSION_HANDLE session : own_session_handles()) {
        if (forward_handle(kCloseSession, session) == CKR_DEVICE_ERROR) result = CKR_DEVICE_ERROR;
      }
    } catch (...) {
      result = CKR_HOST_MEMORY;
    }
  }
  forget_all_sessions();
  return result;
}

}  // namespace hexra::p11

extern "C" {

HEXRA_API CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                            CK_UTF8CHAR_PTR pLabel) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    if (pPin == nullptr || pLabel == nullptr || ulPinLen > kPinField) return CKR_ARGUMENTS_BAD;
    // The label is a 32-byte field, blank padded or ended by a NUL.
    const std::size_t label_length = text_length(pLabel, kLabelField);
    const CK_RV rv = send_with_pins(kInitToken, {init_token::pin}, [&](std::uint8_t *f) {
      put_u32(f, init_token::slot, slotID);
      put_pin(f, init_token::pin, pPin, ulPinLen);
      put_u32(f, init_token::pin_len, ulPinLen);
      std::memset(f + init_token::label, ' ', kLabelField);
      std::memcpy(f + init_token::label, pLabel, label_length);
    });
    if (rv == CKR_OK) end_login();
    return rv;
  });
}

// Setting the user's PIN is the SO's right: this process must have logged
// in as SO itself.
HEXRA_API CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (pPin == nullptr || ulPinLen > kPinField) return CKR_ARGUMENTS_BAD;
    if (own_login() != Login::so) return CKR_USER_NOT_LOGGED_IN;
    return send_with_pins(kInitPin, {init_pin::pin}, [&](std::uint8_t *f) {
      put_u32(f, init_pin::session, hSession);
      put_pin(f, init_pin::pin, pPin, ulPinLen);
      put_u32(f, init_pin::pin_len, ulPinLen);
    });
  });
}

HEXRA_API CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (pOldPin == nullptr || pNewPin == nullptr || ulNewLen > kPinField || ulOldLen > kPinField) {
      return CKR_ARGUMENTS_BAD;
    }
    return send_set_pin(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
  });
}

HEXRA_API CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                              CK_NOTIFY /*Notify*/, CK_SESSION_HANDLE_PTR phSession) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    CK_SESSION_HANDLE session = 0;
    const CK_RV rv = send_open(flags, session);
    if (rv == CKR_DEVICE_ERROR) return rv;
    *phSession = session;
    if (rv == CKR_OK) remember(session, flags);
    return rv;
  });
}

HEXRA_API CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    const CK_RV rv = forward_handle(kCloseSession, hSession);
    if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) {
      forget_session(hSession);
    }
    return rv;
  });
}

// This process's sessions only, one close request each: the other
// applications' sessions and login stay. The device's own login ends with
// the last session of any application.
HEXRA_API CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!current_slot(slotID)) return CKR_SLOT_ID_INVALID;
    return close_own_sessions();
  });
}

HEXRA_API CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    std::uint8_t *frame = nullptr;
    if (!send(kGetSessionInfo, frame,
              [&](std::uint8_t *f) { put_u32(f, kSessionArg, hSession); })) {
      return CKR_DEVICE_ERROR;
    }
    pInfo->slotID = get_u32(frame, session_info::r_slot);
    pInfo->state = own_view(get_u32(frame, session_info::r_state));
    pInfo->flags = get_u32(frame, session_info::r_flags);
    pInfo->ulDeviceError = get_u32(frame, session_info::r_device_error);
    return reply_rv(kGetSessionInfo, frame);
  });
}

// A process is logged in once it gave the right PIN itself: when the device
// answers that it is logged in already (for another application), the PIN
// is checked by prove_pin before the call succeeds.
HEXRA_API CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                        CK_ULONG ulPinLen) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
    if (ulPinLen > kPinField) return CKR_ARGUMENTS_BAD;
    // At least two characters, none of them NUL.
    const std::size_t text = text_length(pPin, ulPinLen);
    if (text < 2 || text < ulPinLen) return CKR_ARGUMENTS_BAD;
    const Login who = login_of(userType);
    if (who != Login::none && logged_in()) {
      return own_login() == who ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    CK_RV rv = send_with_pins(kLogin, {login::pin}, [&](std::uint8_t *f) {
      put_u32(f, login::session, hSession);
      put_u32(f, login::user_type, userType);
      put_pin(f, login::pin, pPin, ulPinLen);
      put_u32(f, login::pin_len, ulPinLen);
    });
    if (who == Login::none) return rv;
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = prove_pin(hSession, pPin, ulPinLen);
    if (rv == CKR_OK) set_login(who);
    return rv;
  });
}

// Ends this process's login. A user's login ends without a request: the
// device's login may be another application's too, and it ends on the device
// with the token's last session. An SO's is ended on the device as well:
// while the SO is logged in the token refuses read-only sessions and the
// user's login to every application, so it is held no longer than asked.
HEXRA_API CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (!logged_in()) return CKR_USER_NOT_LOGGED_IN;
    const bool so = own_login() == Login::so;
    end_login();
    if (!so) return CKR_OK;
    const CK_RV rv = forward_handle(kLogout, hSession);
    return rv == CKR_USER_NOT_LOGGED_IN ? CKR_OK : rv;
  });
}

}  // extern "C"
