// Feature 0x0B: sessions and login.
#include "features/p11/handlers.h"

namespace hexra::sim::p11 {

namespace {

// Refusals of an open call keep the session field in the reply, so the host can read the same
// layout whether or not a session was opened.
constexpr auto open_failed = handle_failed<wire::kOpenSession, wire::open_session::r_session>;

Bytes open_session(const Call &call, const Fields &fields) {
  constexpr auto reply = handle_reply<wire::kOpenSession, wire::open_session::r_session>;
  CK_SLOT_ID slot = token_slot(call);
  CK_SESSION_HANDLE inner = 0;
  // No callback is registered with the token: both the application pointer and the notify function
  // are null. The host's flags go through as sent, and the token decides whether they are valid.
  CK_RV rv = call.token.C_OpenSession(slot, fields.u64(wire::open_session::flags), nullptr, nullptr,
                                      &inner);
  if (rv != CKR_OK) {
    return reply(rv, 0);
  }
  std::uint32_t handle = call.device.sessions.issue(inner);
  // When the handle table is full, the token's session is closed again before the error goes out.
  // Otherwise it would stay open with no handle by which the host could ever close it.
  if (handle == kNoRoom) {
    call.token.C_CloseSession(inner);
    return reply(CKR_SESSION_COUNT, 0);
  }
  return reply(CKR_OK, handle);
}

// A session's handle and its two hashed operations must go together. A hash left behind would be
// picked up by a later session if the same number were issued again.
void forget_session(const Call &call, std::uint32_t handle) {
  call.device.sessions.drop(handle);
  call.device.hashed_sign.erase(handle);
  call.device.hashed_verify.erase(handle);
}

Bytes close_session(const Call &call, const Fields &fields) {
  CK_RV rv = call.token.C_CloseSession(session_at(call, fields, wire::kSessionArg));
  // CKR_SESSION_HANDLE_INVALID means that the token no longer knows the session, so the entry here
  // is useless and is dropped too. The host still gets that code. After any other error the
  // session stays usable.
  if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID) {
    forget_session(call, fields.u32(wire::kSessionArg));
  }
  return rv_reply<wire::kCloseSession>(rv);
}

Bytes close_all_sessions(const Call &call, const Fields &fields) {
  // This call's first argument is a slot, read from the same place where other calls carry their
  // session.
  check_slot(fields, wire::kSessionArg);
  CK_RV rv = call.token.C_CloseAllSessions(token_slot(call));
  // The table and both hash maps are emptied together, and only on success, so that after a
  // failure they still match the sessions that the token has open.
  if (rv == CKR_OK) {
    call.device.sessions.clear();
    call.device.hashed_sign.clear();
    call.device.hashed_verify.clear();
  }
  return rv_reply<wire::kCloseAllSessions>(rv);
}

Bytes get_session_info(const Call &call, const Fields &fields) {
  namespace at = wire::session_info;
  CK_SESSION_INFO info{};
  CK_RV rv = call.token.C_GetSessionInfo(session_at(call, fields, wire::kSessionArg), &info);
  Out out(wire::kGetSessionInfo.reply);
  if (rv == CKR_OK) {
    // The host is told the device's own slot number and not the one in info, which is the token's
    // and may differ. On failure these fields are left out and only the return code is set.
    out.u32(at::r_slot, kSlotId);
    out.u32(at::r_state, info.state);
    out.u32(at::r_flags, info.flags);
    out.u32(at::r_device_error, info.ulDeviceError);
  }
  out.u32(wire::kGetSessionInfo.rv, rv);
  return out.take();
}

Bytes login(const Call &call, const Fields &fields) {
  namespace at = wire::login;
  CK_SESSION_HANDLE session = session_at(call, fields, at::session);
  // The session is resolved first, so the PIN is not read for an unknown one. The const_cast is
  // needed because C_Login takes a non-const pointer, though the PIN is only input to it.
  SecretBytes pin = pin_at(fields, at::pin, at::pin_len);
  return rv_reply<wire::kLogin>(call.token.C_Login(session, fields.u32(at::user_type),
                                                   const_cast<std::uint8_t *>(pin.span().data()),
                                                   pin.size()));
}

Bytes logout(const Call &call, const Fields &fields) {
  return rv_reply<wire::kLogout>(call.token.C_Logout(session_at(call, fields, wire::kSessionArg)));
}

// Only the open call returns a handle, so it alone has its own failure reply; the rest answer a
// refusal with the bare return code.
constexpr EngineCommand kSessionCommands[] = {
    command(wire::kOpenSession, guarded<open_session, open_failed>),
    command(wire::kCloseSession, guarded<close_session, rv_reply<wire::kCloseSession>>),
    command(wire::kCloseAllSessions,
            guarded<close_all_sessions, rv_reply<wire::kCloseAllSessions>>),
    command(wire::kGetSessionInfo, guarded<get_session_info, rv_reply<wire::kGetSessionInfo>>),
    command(wire::kLogin, guarded<login, rv_reply<wire::kLogin>>),
    command(wire::kLogout, guarded<logout, rv_reply<wire::kLogout>>),
};

}  // namespace

void register_sessions(Dispatcher &dispatcher) {
  dispatcher.add(wire::kSessions, handle<kSessionCommands>);
}

}  // namespace hexra::sim::p11
