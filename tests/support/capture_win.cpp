#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <string>

#include "capture.h"

namespace hexra::test {

namespace {

// A temporary file that goes away when closed.
int open_temporary() {
  wchar_t dir[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"hxc", 0, path) == 0) {
    return -1;
  }
  return ::_wopen(path, _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_TRUNC, _S_IREAD | _S_IWRITE);
}

}  // namespace

// _dup2 on descriptors 0 to 2 also points the process's standard handle at
// the file, so output written through the handle is seen as well.
FdRedirect::FdRedirect(int fd) : fd_(fd) {
  file_ = open_temporary();
  saved_ = ::_dup(fd);
  if (file_ >= 0) ::_dup2(file_, fd);
}

FdRedirect::~FdRedirect() {
  restore();
  if (file_ >= 0) ::_close(file_);
}

void FdRedirect::restore() {
  if (saved_ < 0) return;
  ::_dup2(saved_, fd_);
  ::_close(saved_);
  saved_ = -1;
}

std::string FdRedirect::take() {
  restore();
  std::string out;
  if (file_ < 0) return out;
  char buf[512];
  ::_lseek(file_, 0, SEEK_SET);
  for (int n; (n = ::_read(file_, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace hexra::test
