/*
 * Keeps what this process holds on each device: the sessions it opened, its login and how each
 * session's search began. Lookups go through device(), which picks the record by the current
 * serial and starts empty after a fork. The noexcept functions use device_or_null(), so running
 * out of memory reads as holding nothing. A session must be remembered before its search can be
 * recorded, and dropping sessions or the login also drops held outputs.
 */
#include "process_state.h"

#include <unistd.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <optional>
#include <string>

#include "held.h"
#include "hexra/link.h"

namespace hexra::p11 {

namespace {

struct OwnSession {
  CK_SESSION_HANDLE handle = 0;
  bool read_write = false;
  std::optional<Search> search;
};

struct DeviceState {
  std::vector<OwnSession> sessions;
  Login login = Login::none;
};

// Per device serial; what a parent process held belongs to the parent.
struct ProcessState {
  pid_t owner = 0;
  std::map<std::wstring, DeviceState> devices;
  // The device of the last call and its serial: looked up again only when
  // the module's serial changed (a C_Initialize that selected another device).
  DeviceState *current = nullptr;
  wchar_t current_serial[std::size(serial_number)] = {};
};

DeviceState &device() {
  static ProcessState state;
  if (state.owner != getpid()) {
    state.owner = getpid();
    state.devices.clear();
    // Must be reset along with the map, since it points at an entry that has just been erased.
    state.current = nullptr;
  }
  if (state.current == nullptr ||
      std::wmemcmp(state.current_serial, serial_number, std::size(serial_number)) != 0) {
    const std::wstring serial(serial_number, wcsnlen(serial_number, std::size(serial_number)));
    // Map entries do not move when others are added, so this pointer stays good until the map is
    // cleared.
    state.current = &state.devices[serial];
    std::wmemcpy(state.current_serial, serial_number, std::size(serial_number));
  }
  return *state.current;
}

// The device's state, or nothing when it cannot be had (out of memory):
// callers then act as for a process that holds nothing.
DeviceState *device_or_null() noexcept {
  try {
    return &device();
  } catch (...) {
    return nullptr;
  }
}

OwnSession *find(DeviceState *d, CK_SESSION_HANDLE session) noexcept {
  if (d == nullptr) return nullptr;
  for (OwnSession &s : d->sessions) {
    if (s.handle == session) return &s;
  }
  return nullptr;
}

// Outputs are dropped per session while the handles are still listed, then altogether.
void clear(DeviceState &d) noexcept {
  for (const OwnSession &s : d.sessions) drop_session_outputs(s.handle);
  d.sessions.clear();
  d.login = Login::none;
  drop_all_outputs();
}

}  // namespace

bool owns(CK_SESSION_HANDLE session) noexcept { return find(device_or_null(), session) != nullptr; }

bool read_write(CK_SESSION_HANDLE session) noexcept {
  const OwnSession *s = find(device_or_null(), session);
  return s != nullptr && s->read_write;
}

void remember_session(CK_SESSION_HANDLE session, bool rw) {
  DeviceState &d = device();
  // A handle that is already listed shows that the old entries are stale, so all of them and the
  // login are cleared before it is added.
  if (find(&d, session) != nullptr) clear(d);
  d.sessions.push_back({session, rw, std::nullopt});
}

void forget_session(CK_SESSION_HANDLE session) noexcept {
  drop_session_outputs(session);
  DeviceState *d = device_or_null();
  if (d == nullptr) return;
  std::erase_if(d->sessions, [&](const OwnSession &s) { return s.handle == session; });
  // Closing the last session also ends the login, as PKCS #11 has it.
  if (d->sessions.empty() && d->login != Login::none) end_login();
}

std::vector<CK_SESSION_HANDLE> own_session_handles() {
  std::vector<CK_SESSION_HANDLE> out;
  for (const OwnSession &s : device().sessions) out.push_back(s.handle);
  return out;
}

void forget_all_sessions() noexcept {
  if (DeviceState *d = device_or_null()) clear(*d);
}

Login own_login() noexcept {
  const DeviceState *d = device_or_null();
  return d != nullptr ? d->login : Login::none;
}

void set_login(Login who) noexcept {
  if (DeviceState *d = device_or_null()) d->login = who;
}

void end_login() noexcept {
  if (DeviceState *d = device_or_null()) d->login = Login::none;
  drop_all_outputs();
}

void begin_search(CK_SESSION_HANDLE session, Search how) noexcept {
  if (OwnSession *s = find(device_or_null(), session)) s->search = how;
}

void end_search(CK_SESSION_HANDLE session) noexcept {
  if (OwnSession *s = find(device_or_null(), session)) s->search.reset();
}

bool search_yields_nothing(CK_SESSION_HANDLE session) noexcept {
  const OwnSession *s = find(device_or_null(), session);
  // With no recorded search the answer is false, so the device decides.
  if (s == nullptr || !s->search) return false;
  switch (*s->search) {
    case Search::hidden: return true;
    // Asked anew on each call, so a logout in mid-search hides the remaining results.
    case Search::logged_in: return !logged_in();
    case Search::public_only: return false;
  }
  return false;
}

}  // namespace hexra::p11
