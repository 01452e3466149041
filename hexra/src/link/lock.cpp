// Cross-process device lock: an exclusive flock on /tmp/hexra-<serial>.lock,
// held while a process has the command interface open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "hexra/link.h"

struct vorn_mutex {
  int32_t descriptor;  // negative: none
  uint32_t held;       // 1 while this handle holds the lock
};

namespace {

constexpr const char kPrefix[] = "/tmp/hexra-";
constexpr const char kDefaultName[] = "mutex";
constexpr size_t kNameMax = 64;      // cleaned names are cut after this many bytes
constexpr size_t kPathArea = 82;     // room for the path and its terminator
constexpr long kRetryMs = 50;        // pause between two attempts
constexpr long kGiveUpMs = 50'000;   // counted waiting time before E_BUSY

bool keep_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Keeps ASCII letters, digits and '-', turns every other byte into '_'.
size_t clean_name(const char *name, char (&out)[kNameMax + 1]) {
  size_t n = 0;
  for (; n < kNameMax && name[n] != '\0'; ++n) {
    const auto c = static_cast<unsigned char>(name[n]);
    out[n] = keep_byte(c) ? static_cast<char>(c) : '_';
  }
  out[n] = '\0';
  return n;
}

// Sleeps the full pause, resuming after a signal for the time left.
void pause50ms() {
  timespec left{0, kRetryMs * 1'000'000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

vorn_status_t vorn_hal_create_mutex(vorn_mutex_t **out, const char *name) {
  if (out == nullptr) return E_INVALID;

  char cleaned[kNameMax + 1];
  if (clean_name(name != nullptr ? name : kDefaultName, cleaned) == 0) return E_INVALID;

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
  *out = handle;
  return SUCCESS;
}

vorn_status_t vorn_hal_lock_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr || handle->descriptor < 0) return E_INVALID;

  // The wait is counted in pauses, not measured: 1,000 pauses of 50 ms.
  long elapsed = 0;
  while (flock(handle->descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      elapsed += kRetryMs;
    } else if (errno == EWOULDBLOCK) {
      if (elapsed >= kGiveUpMs) return E_BUSY;
      pause50ms();
      elapsed += kRetryMs;
    } else {
      return E_ERROR;
    }
  }
  handle->held = 1;
  return SUCCESS;
}

vorn_status_t vorn_hal_unlock_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr || handle->descriptor < 0 || handle->held == 0) return E_INVALID;
  if (flock(handle->descriptor, LOCK_UN) != 0) return E_ERROR;
  handle->held = 0;
  return SUCCESS;
}

vorn_status_t vorn_hal_destroy_mutex(vorn_mutex_t *handle) {
  if (handle == nullptr) return E_INVALID;
  vorn_status_t status = SUCCESS;
  // Closing also drops a lock this handle still holds; the file stays.
  if (handle->descriptor >= 0 && close(handle->descriptor) != 0) status = E_ERROR;
  std::free(handle);
  return status;
}

}  // extern "C"
