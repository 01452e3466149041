// Captures what a piece of code writes to a standard stream (by descriptor,
// so C stdio output and output of the libraries under test are both seen).
// The descriptor work is the platform's: capture_posix.cpp, capture_win.cpp.
#pragma once

#include <cstdio>
#include <string>

namespace hexra::test {

// From construction until take(), what is written to descriptor fd goes to
// a temporary file instead.
class FdRedirect {
 public:
  explicit FdRedirect(int fd);
  ~FdRedirect();  // puts fd back when take() was not called
  FdRedirect(const FdRedirect &) = delete;
  FdRedirect &operator=(const FdRedirect &) = delete;

  // Puts fd back and returns what was written meanwhile.
  std::string take();

 private:
  void restore();

  int fd_;
  int saved_ = -1;  // fd's own target
  int file_ = -1;   // the temporary file
};

inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

template <typename Fn>
std::string capture_fd(int fd, Fn fn) {
  std::fflush(nullptr);
  FdRedirect redirect(fd);
  fn();
  std::fflush(nullptr);
  return redirect.take();
}

template <typename Fn>
std::string capture_stdout(Fn fn) {
  return capture_fd(kStdoutFd, fn);
}

template <typename Fn>
std::string capture_stderr(Fn fn) {
  return capture_fd(kStderrFd, fn);
}

// Both standard streams of a piece of code.
struct Streams {
  std::string out, err;
};
template <typename Fn>
Streams capture_streams(Fn fn) {
  Streams s;
  s.err = capture_stderr([&] { s.out = capture_stdout(fn); });
  return s;
}

}  // namespace hexra::test
