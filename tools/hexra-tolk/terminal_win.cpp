/*
 * Opens the console by name as CONIN$ and CONOUT$, so prompts work even with the standard handles
 * redirected. Console owns both handles, and its quiet() returns an EchoOff that borrows the input
 * one and so has to be destroyed first. EchoOff shares the earlier mode with a control handler
 * through globals that hold one console at a time.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>

#include "terminal.h"

namespace hexra::tolk_tool {
namespace {

// The console mode to restore when Ctrl+C or a closed console ends the
// process while echo is off.
std::atomic<HANDLE> g_echo_input{nullptr};
DWORD g_echo_saved = 0;

// Windows calls this on a separate thread, hence the atomic handle. The mode is stored before the
// handle, so a non-null handle means g_echo_saved is filled.
BOOL WINAPI restore_echo(DWORD) {
  if (HANDLE h = g_echo_input.load(); h != nullptr) SetConsoleMode(h, g_echo_saved);
  return FALSE;  // the default handling goes on: the process ends
}

class EchoOff : public Terminal::Quiet {
 public:
  explicit EchoOff(HANDLE input) : input_(input) {
    if (GetConsoleMode(input_, &saved_) == 0) return;
    g_echo_saved = saved_;
    g_echo_input = input_;
    // Registered before echo goes off, so a Ctrl+C right after the change is covered.
    SetConsoleCtrlHandler(restore_echo, TRUE);
    active_ = SetConsoleMode(input_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  ~EchoOff() override {
    // Echo returns while the handler is still registered, leaving no gap between the two.
    if (active_) SetConsoleMode(input_, saved_);
    if (g_echo_input.load() == nullptr) return;
    SetConsoleCtrlHandler(restore_echo, FALSE);
    g_echo_input = nullptr;
  }
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_ = false;
};

class Console : public Terminal {
 public:
  Console(HANDLE input, HANDLE output) : input_(input), output_(output) {}
  ~Console() override {
    CloseHandle(input_);
    CloseHandle(output_);
  }
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  void write(const std::string &text) override {
    DWORD done = 0;
    WriteFile(output_, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  }
  long read_byte(char &c) override {
    DWORD n = 0;
    // The end of input is a success with n at 0, so only a failed call becomes -1.
    if (ReadFile(input_, &c, 1, &n, nullptr) == 0) return -1;
    return static_cast<long>(n);
  }
  std::unique_ptr<Quiet> quiet() override { return std::make_unique<EchoOff>(input_); }

 private:
  HANDLE input_;
  HANDLE output_;
};

HANDLE open_console(const wchar_t *name, DWORD access) {
  return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

}  // namespace

std::unique_ptr<Terminal> Terminal::open() {
  const HANDLE input = open_console(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
  if (input == INVALID_HANDLE_VALUE) return nullptr;
  const HANDLE output = open_console(L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  if (output == INVALID_HANDLE_VALUE) {
    // No Console owns the input handle yet, so it is closed here.
    CloseHandle(input);
    return nullptr;
  }
  return std::make_unique<Console>(input, output);
}

int open_file(const std::string &path) {
  // Binary mode keeps the bytes as stored, without line-end translation or an end at Ctrl+Z.
  return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
void close_file(int fd) { _close(fd); }
int standard_input() { return 0; }
long read_byte(int fd, char &c) { return _read(fd, &c, 1); }

}  // namespace hexra::tolk_tool
