/*
 * Reads one line, a PIN or a typed answer, from a file, standard input or the terminal. read_pin
 * chooses the source, read_line collects the bytes through a one-byte callback that hides which
 * source it is, and nonempty turns the line into a Secret or refuses it. A PIN is moved along this
 * path in a SecureBytes buffer, not copied into ordinary strings. Input that cannot be used ends
 * in UsageError.
 */
#include "pin_input.h"

#include <cerrno>
#include <cstring>

#include "errors.h"
#include "terminal.h"

namespace hexra::tolk_tool {
namespace {

// Longest line taken as a PIN; anything longer is refused, not cut.
constexpr std::size_t kMaxLine = 256;

// Owns the descriptor, so from_file closes it on return and on every throw. Copying is deleted
// because two owners would close it twice; a negative value from a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close_file(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads one line byte by byte, so that the next line of the same source
// stays for a later read. Nothing when the source ends before any byte.
// `read_one` works as read(2) on one byte.
template <typename ReadOne>
std::optional<client::SecureBytes> read_line(ReadOne read_one, const std::string &what) {
  client::SecureBytes line;
  line.reserve(kMaxLine + 1);  // no reallocation leaves copies behind
  bool any = false;
  for (;;) {
    char c = 0;
    const long n = read_one(c);
    // A read interrupted by a signal has delivered no byte and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UsageError("cannot read " + what + ": " + std::strerror(errno));
    if (n == 0) break;
    // Set before the newline test, so a blank line counts as an empty line while a source already
    // at its end gives nullopt.
    any = true;
    if (c == '\n') break;
    // Tested before storing: the 256th byte still fits, and one more that is no newline throws.
    // The buffer therefore never outgrows its reservation.
    if (line.size() == kMaxLine) throw UsageError(what + ": line longer than 256 bytes");
    line.push_back(static_cast<std::uint8_t>(c));
  }
  if (!any) return std::nullopt;
  // Drops the carriage return of a CRLF ending, so "1234\r\n" gives 1234.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Secret nonempty(std::optional<client::SecureBytes> line, const std::string &what) {
  // A source that ended at once and a blank line are refused alike, so no empty PIN gets as far as
  // the device.
  if (!line || line->empty()) throw UsageError(what + " holds no PIN");
  return Secret(std::move(*line));
}

Secret from_file(const std::string &path) {
  Fd fd(open_file(path));
  if (fd.get() < 0) throw UsageError("cannot open PIN file " + path + ": " + std::strerror(errno));
  return nonempty(read_line([&](char &c) { return read_byte(fd.get(), c); }, "PIN file " + path),
                  "PIN file " + path);
}

Secret from_terminal(const std::string &prompt) {
  const std::unique_ptr<Terminal> tty = Terminal::open();
  if (!tty) throw UsageError("no terminal to ask for the PIN: use --pin-file FILE or --pin-stdin");
  std::optional<client::SecureBytes> line;
  {
    // Held while the prompt is written and the line is read, and released at the end of the block,
    // also when read_line throws.
    const auto quiet = tty->quiet();
    tty->write(prompt);
    line = read_line([&](char &c) { return tty->read_byte(c); }, "the terminal");
    tty->write("\n");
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
    // The descriptor is not wrapped in Fd, because closing it would take away the next line, which
    // "pin change" may still need for the new PIN.
    const int in = standard_input();
    return nonempty(read_line([&](char &c) { return read_byte(in, c); }, "standard input"),
                    "standard input");
  }
  return from_terminal(prompt);
}

Secret read_new_pin(const PinSource &source, const std::string &prompt) {
  // Only typed input is asked for twice. A file or standard input is read once, and read_pin still
  // refuses both together.
  if (source.file || source.from_stdin) return read_pin(source, prompt);
  Secret first = from_terminal(prompt);
  Secret again = from_terminal("Repeat the new PIN: ");
  if (!(first == again)) throw UsageError("the two PINs typed differ");
  return first;
}

std::optional<std::string> ask_terminal(const std::string &prompt) {
  const std::unique_ptr<Terminal> tty = Terminal::open();
  if (!tty) return std::nullopt;
  tty->write(prompt);
  auto line = read_line([&](char &c) { return tty->read_byte(c); }, "the terminal");
  // A terminal that ends without input counts as an empty answer, distinct from having no
  // terminal; confirm relies on this to choose between "not confirmed" and the hint about --yes.
  if (!line) return std::string();
  // The answer is copied into an ordinary string, so this function is not meant for reading PINs.
  return std::string(line->begin(), line->end());
}

}  // namespace hexra::tolk_tool
