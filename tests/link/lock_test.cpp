// Device lock within one process: lock file names, what create refuses,
// handle states, and flock exclusion between two handles.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#include "hexra/link.h"

namespace {

// A name no other test or test run uses at the same time.
std::string unique_name(const std::string &tag) {
  // Static, so the number goes on rising from call to call: in process 70 a first call with tag n
  // gives lt-n-70-1, and a second one gives lt-n-70-2.
  static int counter = 0;
  return "lt-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Does no cleaning itself: the caller passes the name as it should look afterwards, so AB-cd_34
// gives /tmp/hexra-AB-cd_34.lock.
std::string lock_path(const std::string &cleaned) { return "/tmp/hexra-" + cleaned + ".lock"; }

// Descriptors of this process open on `path`.
int open_descriptors_to(const std::string &path) {
  int count = 0;
  // Each entry here is a symbolic link to what the descriptor has open, so comparing link targets
  // with the path finds the matches. The -1 for a failed opendir cannot pass for the 0 or 1 the
  // tests expect.
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent *entry = readdir(dir)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminator, so one byte of the buffer is kept back for it. The entries "."
    // and ".." are not links; readlink fails on them and they are skipped.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) ++count;
  }
  closedir(dir);
  return count;
}

// The total also counts ".", ".." and the descriptor opendir itself uses, so only the difference
// between two calls means something.
int descriptor_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// True when a fresh descriptor on `path` cannot take the lock right now.
bool locked_elsewhere(const std::string &path) {
  // flock belongs to the open file description, so a fresh open competes with a lock held through
  // another descriptor even in this same process; a dup of that descriptor would not.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. Other flock errors, like a failed
  // open above, count as not locked.
  const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  // If the probe did get the lock, this close gives it back, so asking never leaves the file
  // locked.
  close(fd);
  return busy;
}

// Destroys the handle when the scope ends, also when a failed ASSERT returns early from the test.
struct Handle {
  vorn_mutex_t *h = nullptr;
  ~Handle() {
    if (h != nullptr) vorn_hal_destroy_mutex(h);
  }
};

TEST(DeviceLock, LockFileNameIsTheCleanedName) {
  const std::string tag = unique_name("n");
  // The second name shows the replacement byte by byte: slash, two dots and a space give four
  // underscores, x stays, and the two bytes of the accented letter give two more. In the third,
  // the 64-character cut applies to the name alone, before the /tmp/hexra- prefix and the .lock
  // ending are added.
  struct {
    std::string name;
    std::string file;
  } const cases[] = {
      {"AB-cd/34", lock_path("AB-cd_34")},
      {tag + "/.. x\xC3\xA9", lock_path(tag + "____x__")},
      {tag + std::string(80, 'z'), lock_path((tag + std::string(80, 'z')).substr(0, 64))},
  };
  for (const auto &c : cases) {
    Handle lock;
    ASSERT_EQ(vorn_hal_create_mutex(&lock.h, c.name.c_str()), SUCCESS) << c.name;
    // The count is taken without locking first: create already opens the file and keeps it open.
    EXPECT_EQ(open_descriptors_to(c.file), 1) << c.name << " -> " << c.file;
  }
}

TEST(DeviceLock, NoNameUsesTheSharedMutexFile) {
  Handle lock;
  ASSERT_EQ(vorn_hal_create_mutex(&lock.h, nullptr), SUCCESS);
  EXPECT_EQ(open_descriptors_to("/tmp/hexra-mutex.lock"), 1);
}

TEST(DeviceLock, FileIsCreatedWith0644WhateverTheUmask) {
  const std::string name = unique_name("mode");
  const std::string path = lock_path(name);
  // Under this umask a plain open asking for 0644 would leave 0600, so the mode check below passes
  // only if create sets the mode itself. The umask is process-wide and is put back before the
  // first ASSERT that could leave the test.
  const mode_t old = umask(0077);
  Handle lock;
  const vorn_status_t status = vorn_hal_create_mutex(&lock.h, name.c_str());
  umask(old);
  ASSERT_EQ(status, SUCCESS);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_size, 0);

  // An existing file with other permissions is set back to 0644.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // The first handle is still open here, so the mode is repaired on a file that is already in use.
  Handle again;
  ASSERT_EQ(vorn_hal_create_mutex(&again.h, name.c_str()), SUCCESS);
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  unlink(path.c_str());
}

TEST(DeviceLock, RefusesWhatIsNotARegularFile) {
  const std::string name = unique_name("kind");
  const std::string path = lock_path(name);
  const std::string target = path + ".target";
  struct Kind {
    const char *what;
    // Lambdas without captures convert to this pointer type. Each one puts its object at the path
    // and returns whether that worked.
    bool (*make)(const std::string &path, const std::string &target);
  } const kinds[] = {
      {"symbolic link to a missing file",
       [](const std::string &p, const std::string &t) {
         return symlink(t.c_str(), p.c_str()) == 0;
       }},
      {"directory",
       [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0755) == 0; }},
      {"named pipe",
       [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0644) == 0; }},
  };
  for (const Kind &kind : kinds) {
    ASSERT_TRUE(kind.make(path, target)) << kind.what;
    // Counted after the object is made and just before create, so a higher number afterwards can
    // only come from the refused call.
    const int before = descriptor_count();
    vorn_mutex_t *handle = nullptr;
    EXPECT_EQ(vorn_hal_create_mutex(&handle, name.c_str()), E_ERROR) << kind.what;
    EXPECT_EQ(handle, nullptr) << kind.what;
    EXPECT_EQ(descriptor_count(), before) << kind.what << ": a descriptor was left open";
    // Nothing creates the target in this test. An open with O_CREAT that followed the dangling
    // link would have made it.
    EXPECT_NE(access(target.c_str(), F_OK), 0) << kind.what << ": the link was followed";
    // std::remove deletes an empty directory as well as a pipe or the link itself, which frees the
    // path for the next kind.
    std::remove(path.c_str());
  }
}

TEST(DeviceLock, RefusesMissingArgumentsAndEmptyNames) {
  EXPECT_EQ(vorn_hal_create_mutex(nullptr, "AB12"), E_INVALID);
  vorn_mutex_t *handle = nullptr;
  EXPECT_EQ(vorn_hal_create_mutex(&handle, ""), E_INVALID);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(vorn_hal_lock_mutex(nullptr), E_INVALID);
  EXPECT_EQ(vorn_hal_unlock_mutex(nullptr), E_INVALID);
  EXPECT_EQ(vorn_hal_destroy_mutex(nullptr), E_INVALID);
}

TEST(DeviceLock, UnlockOnlyWhatIsHeld) {
  Handle lock;
  ASSERT_EQ(vorn_hal_create_mutex(&lock.h, unique_name("twice").c_str()), SUCCESS);
  EXPECT_EQ(vorn_hal_unlock_mutex(lock.h), E_INVALID) << "never locked";
  ASSERT_EQ(vorn_hal_lock_mutex(lock.h), SUCCESS);
  EXPECT_EQ(vorn_hal_unlock_mutex(lock.h), SUCCESS);
  // A successful unlock puts the handle back in the state it had after create: another unlock is
  // refused, but a new lock works.
  EXPECT_EQ(vorn_hal_unlock_mutex(lock.h), E_INVALID) << "second unlock";
  EXPECT_EQ(vorn_hal_lock_mutex(lock.h), SUCCESS) << "a handle can lock again";
  EXPECT_EQ(vorn_hal_unlock_mutex(lock.h), SUCCESS);
}

TEST(DeviceLock, LockIsOnTheFileAndExcludesOthers) {
  const std::string name = unique_name("excl");
  const std::string path = lock_path(name);
  Handle lock;
  ASSERT_EQ(vorn_hal_create_mutex(&lock.h, name.c_str()), SUCCESS);
  EXPECT_FALSE(locked_elsewhere(path));
  ASSERT_EQ(vorn_hal_lock_mutex(lock.h), SUCCESS);
  EXPECT_TRUE(locked_elsewhere(path));
  ASSERT_EQ(vorn_hal_unlock_mutex(lock.h), SUCCESS);
  EXPECT_FALSE(locked_elsewhere(path));
  unlink(path.c_str());
}

TEST(DeviceLock, SecondHandleInTheSameProcessWaitsForTheFirst) {
  const std::string name = unique_name("second");
  Handle first;
  Handle second;
  ASSERT_EQ(vorn_hal_create_mutex(&first.h, name.c_str()), SUCCESS);
  ASSERT_EQ(vorn_hal_create_mutex(&second.h, name.c_str()), SUCCESS);
  ASSERT_EQ(vorn_hal_lock_mutex(first.h), SUCCESS);

  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  // Starts as something other than SUCCESS, so the check after the join depends on what the thread
  // stored.
  vorn_status_t status = 0xFFu;
  std::thread waiter([&] {
    status = vorn_hal_lock_mutex(second.h);
    // Read after the lock call has returned. Had the second handle got the lock during the sleep
    // below, the flag would still be false.
    saw_release = released.load();
  });
  // Gives the waiter time to reach the lock call while the first handle still holds the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Must be set before the unlock: set after it, the waiter could get the lock and read false
  // although it had waited properly.
  released = true;
  ASSERT_EQ(vorn_hal_unlock_mutex(first.h), SUCCESS);
  // The join comes before status is read, since status is a plain variable written by the other
  // thread.
  waiter.join();
  EXPECT_EQ(status, SUCCESS);
  EXPECT_TRUE(saw_release) << "the second handle got the lock while the first held it";
  EXPECT_EQ(vorn_hal_unlock_mutex(second.h), SUCCESS);
  unlink(lock_path(name).c_str());
}

TEST(DeviceLock, DestroyDropsTheLockAndLeavesTheFile) {
  const std::string name = unique_name("keep");
  const std::string path = lock_path(name);
  // A raw pointer instead of Handle, because the test destroys it itself and a second destroy at
  // scope end would use a dead handle.
  vorn_mutex_t *handle = nullptr;
  ASSERT_EQ(vorn_hal_create_mutex(&handle, name.c_str()), SUCCESS);
  ASSERT_EQ(vorn_hal_lock_mutex(handle), SUCCESS);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_EQ(vorn_hal_destroy_mutex(handle), SUCCESS);
  EXPECT_EQ(open_descriptors_to(path), 0);
  EXPECT_FALSE(locked_elsewhere(path));

  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0) << "the lock file stays";
  Handle next;
  ASSERT_EQ(vorn_hal_create_mutex(&next.h, name.c_str()), SUCCESS);
  struct stat reused {};
  ASSERT_EQ(stat(path.c_str(), &reused), 0);
  // The same inode number as before the destroy shows that the path still leads to the first file.
  EXPECT_EQ(reused.st_ino, before.st_ino) << "the next create reuses the file";
  unlink(path.c_str());
}

}  // namespace
