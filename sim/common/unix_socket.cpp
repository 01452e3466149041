/*
 * Connects to a Unix-domain socket by path and reports failure through an invalid Fd and errno.
 */
#include "unix_socket.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

namespace hexra::sim {

std::size_t max_socket_path_length() { return sizeof(sockaddr_un{}.sun_path) - 1; }

Fd connect_unix(const std::string &path, int type) {
  // Checked up front so that the copy into sun_path below, terminator included, cannot run past
  // its end.
  if (path.size() > max_socket_path_length()) {
    errno = ENAMETOOLONG;
    return Fd{};
  }
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return fd;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Closing the socket may change errno, which must still tell the caller why the connection
    // failed.
    int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

}  // namespace hexra::sim
