// Captures what a piece of code writes to a standard stream (by descriptor,
// so C stdio output and output of the libraries under test are both seen).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace hexra::test {

template <typename Fn>
std::string capture_fd(int fd, Fn fn) {
  std::fflush(nullptr);
  char path[] = "/tmp/hexra-capture-XXXXXX";
  const int tmp = mkstemp(path);
  unlink(path);
  const int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  char buf[512];
  lseek(tmp, 0, SEEK_SET);
  for (ssize_t n; (n = read(tmp, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  return out;
}

template <typename Fn>
std::string capture_stdout(Fn fn) {
  return capture_fd(STDOUT_FILENO, fn);
}

template <typename Fn>
std::string capture_stderr(Fn fn) {
  return capture_fd(STDERR_FILENO, fn);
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
