// Cross-process device lock on Windows: an exclusive LockFileEx on
// %TEMP%\hexra-<serial>.lock (the same cleaned name as on POSIX systems),
// held while a process has the command interface open.
//
// Waiters take turns through a named mutex, Local\hexra-<serial>.line: who
// holds it is first in line and alone tries the lock file, every 50 ms or as
// soon as the holder lets the device go and sets the named event
// Local\hexra-<serial>.bell. The others wait for the line mutex, whose
// waiters the system serves in turn, so the one that has waited longest gets
// the device next. Without the named objects (they cannot be made) the lock
// is tried every 50 ms by everyone, as on a system without a line.
//
// The counted wait is the POSIX one: 50 ms per pause or slice of waiting for
// the line, E_BUSY after 50 seconds of them. The handle is not inherited by
// child processes; the lock ends when the process does.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "hexra/link.h"
#include "lock_name.h"

struct vorn_mutex {
  HANDLE file;    // INVALID_HANDLE_VALUE: none
  uint32_t held;  // 1 while this handle holds the lock
  HANDLE line;    // the line's mutex; nullptr: no turns kept
  HANDLE bell;    // set when the lock is let go; nullptr: full pauses
};

namespace {

using hexra::link::kLockGiveUpMs;
using hexra::link::kLockRetryMs;

std::wstring widen_ascii(const char *text) {
  std::wstring out;
  for (; *text != '\0'; ++text)
    out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
  return out;
}

std::wstring temp_folder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return L"";
  return std::wstring(folder, n);
}

// Pauses up to 50 ms, ended early by the bell; returns the milliseconds counted.
long pause(HANDLE bell) {
  if (bell == nullptr) {
    Sleep(static_cast<DWORD>(kLockRetryMs));
    return kLockRetryMs;
  }
  const ULONGLONG start = GetTickCount64();
  if (WaitForSingleObject(bell, static_cast<DWORD>(kLockRetryMs)) != WAIT_OBJECT_0)
    return kLockRetryMs;
  const auto took = static_cast<long>(GetTickCount64() - start);
  return took < 1 ? 1 : (took > kLockRetryMs ? kLockRetryMs : took);
}

enum class Try { kTaken, kBusy, kFailed };

Try try_lock(HANDLE file) {
  OVERLAPPED whole{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                 &whole) != 0) {
    return Try::kTaken;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION ? Try::kBusy : Try::kFailed;
}

// Waits up to `ms` for the line's mutex: true when this thread now holds it
// (a holder that died without letting go hands it on as well).
bool take_line(HANDLE line, DWORD ms) {
  const DWORD r = WaitForSingleObject(line, ms);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

void close_all(vorn_mutex_t *handle) {
  if (handle->bell != nullptr) CloseHandle(handle->bell);
  if (handle->line != nullptr) CloseHandle(handle->line);
}

}  // namespace

extern "C" {

vorn_status_t vorn_hal_create_mutex(vorn_mutex_t **out, const char *name) {
  if (out == nullptr) return E_INVALID;

  char cleaned[hexra::link::kLockNameMax + 1];
  if (hexra::link::clean_lock_name(name, cleaned) == 0) return E_INVALID;

  try {
    const std::wstring base = L"hexra-" + widen_ascii(cleaned);
    const std::wstring folder = temp_folder();
    if (folder.empty()) return E_ERROR;
    const std::wstring path = folder + base + L".lock";
    if (path.size() >= MAX_PATH) return E_INVALID;

    auto *handle = static_cast<vorn_mutex_t *>(std::calloc(1, sizeof(vorn_mutex_t)));
    if (handle == nullptr) return E_ERROR;

    // Not followed when it is a link (a reparse point is refused below).
    handle->file = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle->file == INVALID_HANDLE_VALUE ||
        GetFileInformationByHandle(handle->file, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      if (handle->file != INVALID_HANDLE_VALUE) CloseHandle(handle->file);
      std::free(handle);
      return E_ERROR;
    }
    handle->line = CreateMutexW(nullptr, FALSE, (L"Local\\" + base + L".line").c_str());
    if (handle->line != nullptr)
      handle->bell = CreateEventW(nullptr, FALSE, FALSE, (L"Local\\" + base + L".bell").c_str());
    *out = handle;
    return SUCCESS;
  } catch (...) {
    return E_ERROR;
  }
}

vorn_status_t vorn_hal_lock_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr || handle->file == INVALID_HANDLE_VALUE) return E_INVALID;

  // First in line at once when nobody waits; else a place in the line.
  bool first = handle->line == nullptr || take_line(handle->line, 0);
  long elapsed = 0;
  for (;;) {
    if (first) {
      const Try t = try_lock(handle->file);
      if (t != Try::kBusy) {
        if (handle->line != nullptr) ReleaseMutex(handle->line);
        if (t == Try::kFailed) return E_ERROR;
        handle->held = 1;
        return SUCCESS;
      }
    }
    if (elapsed >= kLockGiveUpMs) {
      if (first && handle->line != nullptr) ReleaseMutex(handle->line);
      return E_BUSY;
    }
    if (first) {
      elapsed += pause(handle->line != nullptr ? handle->bell : nullptr);
    } else {
      first = take_line(handle->line, static_cast<DWORD>(kLockRetryMs));
      if (!first) elapsed += kLockRetryMs;
    }
  }
}

vorn_status_t vorn_hal_unlock_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr || handle->file == INVALID_HANDLE_VALUE || handle->held == 0)
    return E_INVALID;
  OVERLAPPED whole{};
  if (UnlockFileEx(handle->file, 0, MAXDWORD, MAXDWORD, &whole) == 0) return E_ERROR;
  handle->held = 0;
  if (handle->bell != nullptr) SetEvent(handle->bell);
  return SUCCESS;
}

vorn_status_t vorn_hal_destroy_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr) return E_INVALID;
  vorn_status_t status = SUCCESS;
  // Closing also drops a lock this handle still holds; the file stays.
  if (handle->file != INVALID_HANDLE_VALUE && CloseHandle(handle->file) == 0) status = E_ERROR;
  close_all(handle);
  std::free(handle);
  return status;
}

}  // extern "C"
