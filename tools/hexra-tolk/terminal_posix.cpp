/*
 * Talks to the controlling terminal through /dev/tty, so prompts work even with standard input and
 * output redirected. Terminal::open returns a Tty that owns the descriptor, and its quiet()
 * returns an EchoOff that borrows it, so the EchoOff has to go first. EchoOff copies the saved
 * settings into globals because a signal handler cannot reach the object; they hold one terminal
 * at a time.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

#include "terminal.h"

namespace hexra::tolk_tool {
namespace {

// The terminal settings to restore when a signal ends the process while
// echo is off.
int g_echo_fd = -1;
termios g_echo_saved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// With the default action back in place, the raised signal ends the process as that signal
// normally would.
extern "C" void restore_echo_and_reraise(int sig) {
  if (g_echo_fd >= 0) ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_echo_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class EchoOff : public Terminal::Quiet {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    g_echo_saved = saved_;
    g_echo_fd = fd_;
    struct sigaction action {};
    action.sa_handler = restore_echo_and_reraise;
    ::sigemptyset(&action.sa_mask);
    // The handlers go in after the globals are filled and before echo goes off, so a signal during
    // typing finds settings to restore.
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed but not yet read.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() override {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    // Still negative when tcgetattr failed; no handlers were installed then, so there are none to
    // put back.
    if (g_echo_fd < 0) return;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    g_echo_fd = -1;
  }
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)]{};
};

class Tty : public Terminal {
 public:
  explicit Tty(int fd) : fd_(fd) {}
  ~Tty() override { ::close(fd_); }
  Tty(const Tty &) = delete;
  Tty &operator=(const Tty &) = delete;

  void write(const std::string &text) override {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      // A short write continues from where it stopped; an error drops the rest of the text.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  long read_byte(char &c) override { return tolk_tool::read_byte(fd_, c); }
  std::unique_ptr<Quiet> quiet() override { return std::make_unique<EchoOff>(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Terminal> Terminal::open() {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  return std::make_unique<Tty>(fd);
}

int open_file(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
void close_file(int fd) { ::close(fd); }
int standard_input() { return STDIN_FILENO; }
long read_byte(int fd, char &c) { return ::read(fd, &c, 1); }

}  // namespace hexra::tolk_tool
