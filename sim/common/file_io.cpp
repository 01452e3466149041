/*
 * Reads small files whole under a size limit, and replaces files so that a reader sees either the
 * old content or the new. Replacement depends on its order: write a temporary file, sync it,
 * rename it over the target, then sync the directory. Reading reports failure by an empty result,
 * writing by an exception.
 */
#include "file_io.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "fd.h"

namespace hexra::sim {

namespace {

// Takes the error from errno, so it must be called before another call can overwrite it.
[[noreturn]] void fail(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view content, const std::string &path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("write " + path);
    }
    // write may accept only part of the content; the loop goes on with what is left.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "state/a" gives "state", "/a" gives "/" and a bare "a" gives ".".
std::string parent_of(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> read_file(const std::string &path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one buffer beyond limit is held; a file of exactly
    // limit bytes is accepted.
    if (content.size() > limit) {
      return std::nullopt;
    }
  }
}

void write_file_atomic(const std::string &path, std::string_view content) {
  std::string temp = path + ".tmp." + std::to_string(::getpid());
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      fail("create " + temp);
    }
    write_all(fd.get(), content, temp);
    // The data must be on disk before the rename, or a crash could leave path naming an incomplete
    // file.
    if (::fsync(fd.get()) != 0) {
      fail("fsync " + temp);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, and the exception has to report why the rename failed.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("rename " + temp);
  }
  std::string dir = parent_of(path);
  // Syncing the directory makes the rename itself durable. The new content is already in place
  // here, so a directory that cannot be opened is not reported.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) {
    ::fsync(dir_fd.get());
  }
}

}  // namespace hexra::sim
