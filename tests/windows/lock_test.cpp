// The device lock on Windows: its file in the temp folder, exclusion between
// handles and between processes, the counted wait and its E_BUSY, turns kept
// by waiters.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "hexra/link.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string unique_name(const std::string &tag) {
  static int counter = 0;
  // The process id keeps parallel runs apart and the counter keeps calls within one run apart: the
  // second call in process 1234, with tag two, gives wl-two-1234-2. Lock files outlive their
  // handles, so a fixed name could meet an earlier test's file.
  return "wl-" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(++counter);
}

fs::path temp_folder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  // GetTempPathW returns the length without the terminating null, so n characters are exactly the
  // path.
  return fs::path(std::wstring(folder, n));
}

struct Handle {
  vorn_mutex_t *h = nullptr;
  explicit Handle(const char *name) { EXPECT_EQ(vorn_hal_create_mutex(&h, name), SUCCESS); }
  ~Handle() {
    if (h != nullptr) vorn_hal_destroy_mutex(h);
  }
};

// hexra-lock-holder.exe, beside this test, holding `name` for `seconds`;
// ready() once it holds the lock.
class Holder {
 public:
  // Returns once the child has written "held" or its end of the pipe has closed. A failure on the
  // way leaves ready_ false, so callers check ready() before relying on the lock being held.
  Holder(const std::string &name, int seconds) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, &inherit, 0) == 0) return;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const fs::path exe = fs::path(self).parent_path() / "hexra-lock-holder.exe";
    // The quotes protect spaces in the folder path. The name goes in bare, so it must hold no
    // spaces or the child would see more than its two arguments.
    std::wstring command =
        L"\"" + exe.wstring() + L"\" " + fs::path(name).wstring() + L" " + std::to_wstring(seconds);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = write_end;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                       &process_) == 0) {
      CloseHandle(read_end);
      CloseHandle(write_end);
      return;
    }
    // The child has its own copy of the write end. Were this one left open, a child that exits
    // without writing would not end the pipe and the read below would block for good.
    CloseHandle(write_end);
    char said[8] = {};
    DWORD n = 0;
    ready_ =
        ReadFile(read_end, said, 4, &n, nullptr) != 0 && n == 4 && std::string(said, 4) == "held";
    CloseHandle(read_end);
  }
  ~Holder() {
    if (process_.hProcess == nullptr) return;
    // Ends the child even if its seconds are not over, so a test need not sit out a long hold. The
    // wait is needed because TerminateProcess can return before the process is gone.
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  Holder(const Holder &) = delete;
  Holder &operator=(const Holder &) = delete;
  bool ready() const { return ready_; }

 private:
  PROCESS_INFORMATION process_{};
  bool ready_ = false;
};

TEST(WindowsLock, FileInTheTempFolderWithTheCleanedName) {
  const std::string name = unique_name("AB") + "/cd 34";
  std::string cleaned = name;
  for (char &c : cleaned) {
    if (c == '/' || c == ' ') c = '_';
  }
  const fs::path file = temp_folder() / ("hexra-" + cleaned + ".lock");
  {
    Handle one(name.c_str());
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  EXPECT_TRUE(fs::exists(file));  // outlives its handles
  Handle again(name.c_str());
  EXPECT_EQ(vorn_hal_lock_mutex(again.h), SUCCESS);
  EXPECT_EQ(vorn_hal_unlock_mutex(again.h), SUCCESS);
  EXPECT_EQ(vorn_hal_unlock_mutex(again.h), E_INVALID);
  fs::remove(file);
}

TEST(WindowsLock, RefusesWhatCreateRefusesOnLinux) {
  vorn_mutex_t *h = nullptr;
  EXPECT_EQ(vorn_hal_create_mutex(nullptr, "x"), E_INVALID);
  EXPECT_EQ(vorn_hal_create_mutex(&h, ""), E_INVALID);
  const fs::path dir = temp_folder() / ("hexra-" + unique_name("dir") + ".lock");
  fs::create_directory(dir);
  // Strips the 6 characters of "hexra-" and the 5 of ".lock", 11 together, so that create maps the
  // name back to the path where the directory already stands.
  const std::string name = dir.filename().string().substr(6, dir.filename().string().size() - 11);
  EXPECT_EQ(vorn_hal_create_mutex(&h, name.c_str()), E_ERROR);
  fs::remove(dir);
}

TEST(WindowsLock, SecondHandleOfOneProcessIsExcluded) {
  const std::string name = unique_name("two");
  Handle first(name.c_str()), second(name.c_str());
  ASSERT_EQ(vorn_hal_lock_mutex(first.h), SUCCESS);
  // The unlock comes from a thread that did not take the lock, so ownership has to rest with the
  // handle and not with the thread.
  std::thread later([&] {
    Sleep(300);
    EXPECT_EQ(vorn_hal_unlock_mutex(first.h), SUCCESS);
  });
  const auto start = Clock::now();
  EXPECT_EQ(vorn_hal_lock_mutex(second.h), SUCCESS);
  // The bound is below the 300 ms sleep because the thread may begin sleeping before start is
  // read.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  later.join();
  EXPECT_EQ(vorn_hal_unlock_mutex(second.h), SUCCESS);
}

TEST(WindowsLock, AnotherProcessHoldingMakesUsWaitForIt) {
  const std::string name = unique_name("wait");
  Holder holder(name, 2);
  ASSERT_TRUE(holder.ready());
  Handle me(name.c_str());
  const auto start = Clock::now();
  EXPECT_EQ(vorn_hal_lock_mutex(me.h), SUCCESS);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(vorn_hal_unlock_mutex(me.h), SUCCESS);
}

// Waiters take turns: the one that waited longest gets the device next, and
// one that lets it go and wants it again at once queues behind the others.
TEST(WindowsLock, WaitersTakeTurns) {
  const std::string name = unique_name("turns");
  auto first = std::make_unique<Holder>(name, 1);
  ASSERT_TRUE(first->ready());
  Handle me(name.c_str());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(vorn_hal_lock_mutex(me.h), SUCCESS);
    got = true;
  });
  Sleep(300);  // this process waits first...
  // Holder's constructor blocks until its child has the lock, so it runs on another thread;
  // otherwise this one could not reach the unlock below.
  auto second = std::async(std::launch::async, [&] { return std::make_unique<Holder>(name, 1); });
  waiter.join();  // ...and gets the device first when the holder lets go
  ASSERT_TRUE(got);
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Let go and want it back at once: the other waiter goes first.
  EXPECT_EQ(vorn_hal_unlock_mutex(me.h), SUCCESS);
  const auto start = Clock::now();
  EXPECT_EQ(vorn_hal_lock_mutex(me.h), SUCCESS);
  // The second holder keeps the lock for 1 s, so a wait near that shows it went first; had this
  // process got the lock straight back, the wait would be close to zero.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_TRUE(second.get()->ready());
  EXPECT_EQ(vorn_hal_unlock_mutex(me.h), SUCCESS);
}

// Waits out the limit: about 50 seconds.
TEST(SlowWindowsLock, HeldPastTheLimitGivesBusy) {
  const std::string name = unique_name("busy");
  // 70 seconds outlasts the wait of about 50, so the lock does not come free before the limit; the
  // destructor then ends the child early.
  Holder holder(name, 70);
  ASSERT_TRUE(holder.ready());
  Handle me(name.c_str());
  const auto start = Clock::now();
  EXPECT_EQ(vorn_hal_lock_mutex(me.h), E_BUSY);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(45));
}

}  // namespace
