// Cross-process device lock on POSIX systems: an exclusive flock on
// /tmp/hexra-<serial>.lock, held while a process has the command interface
// open, taken in turn by the processes waiting for it (lock_queue.h). The
// Windows mechanism is lock_win.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "hexra/link.h"
#include "lock_bell.h"
#include "lock_name.h"
#include "lock_queue.h"

struct vorn_mutex {
  int32_t descriptor;  // negative: none
  uint32_t held;       // 1 while this handle holds the lock
  int32_t line;        // the waiting line's file; negative: none, no turns kept
};
// The handle stays this small (no paths in it): it lives on the heap of the
// application, whose allocations should look as they did without the line.

namespace {

constexpr const char kPrefix[] = "/tmp/hexra-";
constexpr size_t kPathArea = 82;  // room for the path and its terminator
using hexra::link::kLockGiveUpMs;
using hexra::link::kLockRetryMs;

// Sleeps the full pause, resuming after a signal for the time left.
long pause50ms() {
  timespec left{0, kLockRetryMs * 1'000'000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return kLockRetryMs;
}

}  // namespace

extern "C" {

vorn_status_t vorn_hal_create_mutex(vorn_mutex_t **out, const char *name) {
  if (out == nullptr) return E_INVALID;

  char cleaned[hexra::link::kLockNameMax + 1];
  if (hexra::link::clean_lock_name(name, cleaned) == 0) return E_INVALID;

  char path[kPathArea];
  const int length = std::snprintf(path, sizeof path, "%s%s.lock", kPrefix, cleaned);
  if (length < 0 || static_cast<size_t>(length) > kPathArea - 1) return E_INVALID;

  auto *handle = static_cast<vorn_mutex_t *>(std::calloc(1, sizeof(vorn_mutex_t)));
  if (handle == nullptr) return E_ERROR;

  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::free(handle);
    return E_ERROR;
  }
  // Readable by every user of the device, whatever the umask; a file created
  // by another user may refuse this, which does no harm.
  (void)fchmod(fd, 0644);

  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    std::free(handle);
    return E_ERROR;
  }

  handle->descriptor = fd;
  handle->held = 0;
  handle->line = hexra::link::open_line(path);
  *out = handle;
  return SUCCESS;
}

vorn_status_t vorn_hal_lock_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr || handle->descriptor < 0) return E_INVALID;

  // Tries only in its turn: at once when nobody waits, else once first in
  // the line. The wait is counted in pauses of 50 ms; a pause the line's bell
  // ends early (the lock was let go) counts the time it took. 50 seconds of
  // pauses give E_BUSY.
  const int line = handle->line;
  const hexra::link::Place me = hexra::link::new_place();
  std::optional<hexra::link::Bell> bell;
  bool in_line = false;
  long elapsed = 0;
  for (;;) {
    if (line < 0 || (!in_line && hexra::link::line_empty(line)) ||
        hexra::link::my_turn(line, me, in_line)) {
      if (flock(handle->descriptor, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) {
        elapsed += kLockRetryMs;
        continue;
      }
      if (errno != EWOULDBLOCK) {
        if (in_line) hexra::link::leave_line(line, me);
        return E_ERROR;
      }
    }
    if (line >= 0 && !in_line) {
      // Listening first, then a place at the end and one more look: a ring
      // from now on is heard.
      bell.emplace(line);
      (void)hexra::link::my_turn(line, me, true);
      in_line = true;
      continue;
    }
    if (elapsed >= kLockGiveUpMs) {
      if (in_line) hexra::link::leave_line(line, me);
      return E_BUSY;
    }
    elapsed += bell ? bell->pause(kLockRetryMs) : pause50ms();
  }
  if (in_line) hexra::link::leave_line(line, me);
  handle->held = 1;
  return SUCCESS;
}

vorn_status_t vorn_hal_unlock_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr || handle->descriptor < 0 || handle->held == 0) return E_INVALID;
  if (flock(handle->descriptor, LOCK_UN) != 0) return E_ERROR;
  handle->held = 0;
  hexra::link::ring(handle->line);
  return SUCCESS;
}

vorn_status_t vorn_hal_destroy_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr) return E_INVALID;
  vorn_status_t status = SUCCESS;
  // Closing also drops a lock this handle still holds; the file stays.
  if (handle->descriptor >= 0 && close(handle->descriptor) != 0) status = E_ERROR;
  if (handle->line >= 0) close(handle->line);
  std::free(handle);
  return status;
}

}  // extern "C"
