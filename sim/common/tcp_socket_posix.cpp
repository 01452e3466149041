/*
 * Implements TcpClient with POSIX sockets: connect to loopback, send everything, wait for input
 * and receive. Calls interrupted by a signal are repeated, except the wait, which returns to its
 * caller. Other failures become a text built from errno.
 */
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tcp_socket.h"

namespace hexra::sim {

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Reads errno, so it belongs directly after the call that failed.
std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<TcpClient> TcpClient::connect_loopback(std::uint16_t port, std::string &error) {
  // The client owns the socket from the start, so the early returns below close it through the
  // destructor.
  TcpClient client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.handle_ < 0) {
    error = errno_text("socket");
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int rc;
  do {
    rc = ::connect(fd_of(client.handle_), reinterpret_cast<const sockaddr *>(&address),
                   sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = errno_text(("connect 127.0.0.1:" + std::to_string(port)).c_str());
    return std::nullopt;
  }
  int on = 1;
  ::setsockopt(fd_of(client.handle_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return client;
}

void TcpClient::close() {
  if (handle_ != kNone) ::close(fd_of(handle_));
  handle_ = kNone;
}

bool TcpClient::send_all(std::span<const std::uint8_t> bytes, std::string &error) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a connection closed by the peer gives an EPIPE error here instead of a
    // SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd_of(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno_text("send");
      return false;
    }
    // send may take fewer bytes than offered. When a later round fails, the earlier bytes are
    // already sent, so false does not mean nothing went out.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

TcpClient::Wait TcpClient::wait_readable(int milliseconds, std::string &error) {
  pollfd watch{fd_of(handle_), POLLIN, 0};
  int rc = ::poll(&watch, 1, milliseconds < 0 ? -1 : milliseconds);
  // poll also returns above 0 for a hang-up or a socket error; the receive that follows then
  // reports the end of the stream or the reason.
  if (rc > 0) return Wait::Ready;
  // Timeout can therefore come before the full time has passed, and a caller with a deadline must
  // work out the remaining time itself.
  if (rc == 0 || errno == EINTR) return Wait::Timeout;  // a signal: the caller waits again
  error = errno_text("poll");
  return Wait::Failed;
}

std::ptrdiff_t TcpClient::receive(std::span<std::uint8_t> buffer, std::string &error) {
  for (;;) {
    ssize_t n = ::recv(fd_of(handle_), buffer.data(), buffer.size(), 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error = errno_text("recv");
    return -1;
  }
}

}  // namespace hexra::sim
