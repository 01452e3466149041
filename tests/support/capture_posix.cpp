/*
 * Points the descriptor at an unlinked temporary file and keeps a duplicate of the old target,
 * which take() or the destructor puts back.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "capture.h"

namespace hexra::test {

FdRedirect::FdRedirect(int fd) : fd_(fd) {
  char path[] = "/tmp/hexra-capture-XXXXXX";
  file_ = ::mkstemp(path);
  ::unlink(path);
  saved_ = ::dup(fd);
  ::dup2(file_, fd);
}

FdRedirect::~FdRedirect() {
  restore();
  if (file_ >= 0) ::close(file_);
}

void FdRedirect::restore() {
  if (saved_ < 0) return;
  ::dup2(saved_, fd_);
  ::close(saved_);
  // Makes a later call do nothing, as when the destructor follows take().
  saved_ = -1;
}

std::string FdRedirect::take() {
  restore();
  std::string out;
  char buf[512];
  ::lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace hexra::test
