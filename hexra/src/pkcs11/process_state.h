// What this process holds on the device: the sessions it opened and has not
// closed, whether it logged in (and as whom), and how each session's running
// search treats private objects.
//
// The token keeps one login for every application on the machine, and its
// sessions live on across the applications' opening and closing of the
// device. PKCS#11 keeps login state per application, so the module keeps
// this process's own: a session handle this process did not open is not
// served, and a process that did not log in itself is treated as public
// whatever the device's login (access.h). Kept per device serial (a repeated
// C_Initialize may select another device) and per process (a child after
// fork() holds nothing). Used under the module lock.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

namespace hexra::p11 {

enum class Login : std::uint8_t { none, user, so };

// How a running search treats private objects.
enum class Search : std::uint8_t {
  logged_in,    // begun logged in: it yields nothing once this process logged out
  public_only,  // begun without login; the device was asked for public objects only
  hidden,       // begun without login for private objects only: it yields nothing
};

bool owns(CK_SESSION_HANDLE session) noexcept;
bool read_write(CK_SESSION_HANDLE session) noexcept;

// A session the device opened for this process. A handle this process
// already holds means the device lost the session it named before, which
// only a restart or a reset does: every session and the login recorded for
// the device are forgotten first.
void remember_session(CK_SESSION_HANDLE session, bool rw);
// A session closed (or unknown to the device). Its held outputs go; closing
// the last one ends this process's login, as the token's own login ends
// with its last session.
void forget_session(CK_SESSION_HANDLE session) noexcept;
// This process's sessions on the device, in opening order.
std::vector<CK_SESSION_HANDLE> own_session_handles();
// Forgets every session and the login (C_CloseAllSessions, C_Finalize).
void forget_all_sessions() noexcept;

Login own_login() noexcept;
inline bool logged_in() noexcept { return own_login() != Login::none; }
void set_login(Login who) noexcept;
// Ends this process's login: held outputs, which may come from private keys,
// are dropped with it.
void end_login() noexcept;

void begin_search(CK_SESSION_HANDLE session, Search how) noexcept;
void end_search(CK_SESSION_HANDLE session) noexcept;
// The session's search may hand out no handle to this process now.
bool search_yields_nothing(CK_SESSION_HANDLE session) noexcept;

}  // namespace hexra::p11
