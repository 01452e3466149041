#include "pin_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include "errors.h"

namespace hexra::tolk_tool {
namespace {

// Longest line taken as a PIN; anything longer is refused, not cut.
constexpr std::size_t kMaxLine = 256;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads one line byte by byte, so that the next line of the same descriptor
// stays for a later read. Nothing when the descriptor ends before any byte.
std::optional<client::SecureBytes> read_line(int fd, const std::string &what) {
  client::SecureBytes line;
  line.reserve(kMaxLine + 1);  // no reallocation leaves copies behind
  bool any = false;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError("cannot read " + what + ": " + std::strerror(errno));
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() == kMaxLine) throw UsageError(what + ": line longer than 256 bytes");
    line.push_back(static_cast<std::uint8_t>(c));
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Secret nonempty(std::optional<client::SecureBytes> line, const std::string &what) {
  if (!line || line->empty()) throw UsageError(what + " holds no PIN");
  return Secret(std::move(*line));
}

Secret from_file(const std::string &path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw UsageError("cannot open PIN file " + path + ": " + std::strerror(errno));
  return nonempty(read_line(fd.get(), "PIN file " + path), "PIN file " + path);
}

// The terminal settings to restore when a signal ends the process while
// echo is off.
int g_echo_fd = -1;
termios g_echo_saved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_echo_and_reraise(int sig) {
  if (g_echo_fd >= 0) ::tcsetattr(g_echo_fd, TCSAFLUSH, &g_echo_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off while the line is typed; restored however the read ends, a
// signal included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    g_echo_saved = saved_;
    g_echo_fd = fd_;
    struct sigaction action {};
    action.sa_handler = restore_echo_and_reraise;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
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

void write_text(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int open_terminal() { return ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY); }

Secret from_terminal(const std::string &prompt) {
  Fd tty(open_terminal());
  if (tty.get() < 0) {
    throw UsageError("no terminal to ask for the PIN: use --pin-file FILE or --pin-stdin");
  }
  std::optional<client::SecureBytes> line;
  {
    EchoOff quiet(tty.get());
    write_text(tty.get(), prompt);
    line = read_line(tty.get(), "the terminal");
    write_text(tty.get(), "\n");
  }
  return nonempty(std::move(line), "the typed line");
}

}  // namespace

Secret read_pin(const PinSource &source, const std::string &prompt) {
  if (source.file && source.from_stdin) {
    throw UsageError("give the PIN either as a file or on standard input, not both");
  }
  if (source.file) return from_file(*source.file);
  if (source.from_stdin) {
    return nonempty(read_line(STDIN_FILENO, "standard input"), "standard input");
  }
  return from_terminal(prompt);
}

Secret read_new_pin(const PinSource &source, const std::string &prompt) {
  if (source.file || source.from_stdin) return read_pin(source, prompt);
  Secret first = from_terminal(prompt);
  Secret again = from_terminal("Repeat the new PIN: ");
  if (!(first == again)) throw UsageError("the two PINs typed differ");
  return first;
}

std::optional<std::string> ask_terminal(const std::string &prompt) {
  Fd tty(open_terminal());
  if (tty.get() < 0) return std::nullopt;
  write_text(tty.get(), prompt);
  auto line = read_line(tty.get(), "the terminal");
  if (!line) return std::string();
  return std::string(line->begin(), line->end());
}

}  // namespace hexra::tolk_tool
