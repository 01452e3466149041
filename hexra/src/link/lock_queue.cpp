/*
 * Keeps the line as an array of records in a shared file, where file order is waiting order:
 * joining appends, and the front record has the turn. my_turn and leave_line each hold the file's
 * flock through Held, read the whole array, edit it in memory and write it back only when it
 * changed. A wait passes the one Place from new_place to each of these calls. When the flock or
 * memory fails, my_turn lets the caller go ahead.
 */
#include "lock_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace hexra::link {

namespace {

// No wait lasts longer than the lock's 50 seconds; a place older than this
// was left behind.
constexpr std::uint64_t kStaleNs = 60ULL * 1'000'000'000ULL;
// pid at byte 0, wait at 4, since_ns at 8, in host byte order; read_line and write_line must agree
// on this.
constexpr std::size_t kRecord = 16;
constexpr std::size_t kMaxPlaces = 4096;  // read no more than this of a damaged file

std::uint64_t now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(t.tv_nsec);
}

bool same(const Place &a, const Place &b) noexcept { return a.pid == b.pid && a.wait == b.wait; }

// A start time ahead of now would wrap the subtraction, so it is tested first. Signal 0 only
// probes: EPERM means the process lives under another user, so only ESRCH counts as gone.
bool gone(const Place &p, std::uint64_t now) noexcept {
  if (p.pid <= 0 || p.since_ns > now || now - p.since_ns > kStaleNs) return true;
  return kill(p.pid, 0) != 0 && errno == ESRCH;
}

// Holds the line's own lock for one look or change.
class Held {
 public:
  explicit Held(int fd) noexcept : fd_(fd) {
    while ((ok_ = flock(fd_, LOCK_EX) == 0) == false && errno == EINTR) {
    }
  }
  ~Held() {
    if (ok_) flock(fd_, LOCK_UN);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

std::vector<Place> read_line(int fd) {
  std::vector<Place> places;
  unsigned char record[kRecord];
  while (places.size() < kMaxPlaces) {
    const auto at = static_cast<off_t>(places.size() * kRecord);
    // A partial record ends the line: 40 bytes give two places.
    if (pread(fd, record, kRecord, at) != static_cast<ssize_t>(kRecord)) break;
    Place p;
    std::memcpy(&p.pid, record, 4);
    std::memcpy(&p.wait, record + 4, 4);
    std::memcpy(&p.since_ns, record + 8, 8);
    places.push_back(p);
  }
  return places;
}

void write_line(int fd, const std::vector<Place> &places) {
  std::vector<unsigned char> bytes(places.size() * kRecord);
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::memcpy(&bytes[i * kRecord], &places[i].pid, 4);
    std::memcpy(&bytes[i * kRecord + 4], &places[i].wait, 4);
    std::memcpy(&bytes[i * kRecord + 8], &places[i].since_ns, 8);
  }
  // Writing before cutting keeps the size above zero while places remain, since line_empty looks
  // at the size without the flock.
  if (!bytes.empty() && pwrite(fd, bytes.data(), bytes.size(), 0) < 0) return;
  (void)ftruncate(fd, static_cast<off_t>(bytes.size()));
}

}  // namespace

int open_line(const char *lock_path) noexcept {
  char path[128];
  const std::size_t n = std::strlen(lock_path);
  constexpr char kLock[] = ".lock", kQueue[] = ".queue";
  // The last five bytes are cut by count, so the path must end in ".lock". "/tmp/hexra-A.lock" has
  // 17 bytes and needs 17 - 5 + 7 = 19, terminator included.
  if (n < sizeof kLock - 1 || n - (sizeof kLock - 1) + sizeof kQueue > sizeof path) return -1;
  std::memcpy(path, lock_path, n - (sizeof kLock - 1));
  std::memcpy(path + n - (sizeof kLock - 1), kQueue, sizeof kQueue);
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  // Every user of the device takes places in it, whatever the umask of the
  // one who made it.
  if ((info.st_mode & 0777) != 0666) (void)fchmod(fd, 0666);
  return fd;
}

bool line_empty(int line) noexcept {
  struct stat info {};
  return fstat(line, &info) == 0 && info.st_size == 0;
}

Place new_place() noexcept {
  static std::atomic<std::uint32_t> waits{0};
  return {static_cast<std::int32_t>(getpid()), ++waits, now_ns()};
}

bool my_turn(int line, const Place &me, bool join) noexcept {
  try {
    const Held held(line);
    if (!held.ok()) return true;  // no line to keep: as without one
    const std::uint64_t now = now_ns();
    std::vector<Place> places = read_line(line);
    const std::size_t before = places.size();
    // The caller's own place stays even when stale; dropping it would send a joining caller to the
    // back.
    std::erase_if(places, [&](const Place &p) { return !same(p, me) && gone(p, now); });
    bool changed = places.size() != before;
    const bool in_line =
        std::any_of(places.begin(), places.end(), [&](const Place &p) { return same(p, me); });
    // Also restores a place that another process dropped, now at the end.
    if (join && !in_line) {
      places.push_back(me);
      changed = true;
    }
    if (changed) write_line(line, places);
    return places.empty() || same(places.front(), me);
  } catch (...) {
    return true;
  }
}

void leave_line(int line, const Place &me) noexcept {
  try {
    const Held held(line);
    if (!held.ok()) return;
    std::vector<Place> places = read_line(line);
    const std::size_t before = places.size();
    std::erase_if(places, [&](const Place &p) { return same(p, me); });
    if (places.size() != before) write_line(line, places);
  } catch (...) {
  }
}

}  // namespace hexra::link
