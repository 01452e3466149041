#include "transport.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace hexra::sim {

namespace {

[[noreturn]] void fail(int error, const std::string &what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

Fd listen_seqpacket(const std::string &path) {
  if (path.size() > max_socket_path_length()) {
    fail(ENAMETOOLONG, "socket path " + path);
  }
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    fail(errno, "socket");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    fail(errno, "bind " + path);
  }
  if (::listen(fd.get(), 64) != 0) {
    fail(errno, "listen " + path);
  }
  return fd;
}

Fd listen_tcp_loopback(std::uint16_t port, std::uint16_t &bound) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    fail(errno, "socket");
  }
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    fail(errno, "bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd.get(), 64) != 0) {
    fail(errno, "listen 127.0.0.1:" + std::to_string(port));
  }
  socklen_t size = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    fail(errno, "getsockname");
  }
  bound = ntohs(address.sin_port);
  return fd;
}

void set_no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Fd accept_connection(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) {
      return Fd(fd);
    }
  }
}

IoResult receive_message(int fd, std::span<std::uint8_t> buffer, std::size_t &size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      size = static_cast<std::size_t>(n);
      return IoResult::Done;
    }
    if (n == 0) {
      return IoResult::Closed;
    }
    if (errno == EINTR) {
      continue;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::WouldBlock : IoResult::Closed;
  }
}

IoResult send_message(int fd, std::span<const std::uint8_t> message) {
  for (;;) {
    ssize_t n = ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      return IoResult::Done;
    }
    if (errno == EINTR) {
      continue;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::WouldBlock : IoResult::Closed;
  }
}

IoResult send_messages(int fd, std::span<const std::span<const std::uint8_t>> messages,
                       std::size_t &sent) {
  constexpr std::size_t kBatch = 64;
  sent = 0;
  while (sent < messages.size()) {
    std::array<iovec, kBatch> pieces;
    std::array<mmsghdr, kBatch> headers{};
    const std::size_t n = std::min(kBatch, messages.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto &m = messages[sent + i];
      pieces[i] = {const_cast<std::uint8_t *>(m.data()), m.size()};
      headers[i].msg_hdr.msg_iov = &pieces[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int done =
        ::sendmmsg(fd, headers.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (done < 0) {
      if (errno == EINTR) {
        continue;
      }
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::WouldBlock : IoResult::Closed;
    }
    // A batch stopped part way goes on from where it stopped; the next call
    // tells why it stopped (a full socket, a closed one).
    sent += static_cast<std::size_t>(done);
  }
  return IoResult::Done;
}

IoResult ReportStream::receive(int fd, std::span<std::uint8_t> report) {
  while (have_ < partial_.size()) {
    ssize_t n = ::recv(fd, partial_.data() + have_, partial_.size() - have_, MSG_DONTWAIT);
    if (n > 0) {
      have_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return IoResult::Closed;
    }
    if (errno == EINTR) {
      continue;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::WouldBlock : IoResult::Closed;
  }
  std::copy_n(partial_.begin(), std::min(report.size(), partial_.size()), report.begin());
  have_ = 0;
  return IoResult::Done;
}

IoResult send_stream(int fd, std::span<const std::span<const std::uint8_t>> messages,
                     std::size_t &offset, std::size_t &sent) {
  constexpr std::size_t kBatch = 64;
  sent = 0;
  while (sent < messages.size()) {
    std::array<iovec, kBatch> pieces;
    const std::size_t n = std::min(kBatch, messages.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto &m = messages[sent + i];
      const std::size_t skip = i == 0 ? offset : 0;
      pieces[i] = {const_cast<std::uint8_t *>(m.data() + skip), m.size() - skip};
    }
    msghdr header{};
    header.msg_iov = pieces.data();
    header.msg_iovlen = n;
    ssize_t done = ::sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (done < 0) {
      if (errno == EINTR) {
        continue;
      }
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoResult::WouldBlock : IoResult::Closed;
    }
    auto left = static_cast<std::size_t>(done);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t rest = pieces[i].iov_len;
      if (left < rest) {
        offset += left;
        return IoResult::WouldBlock;  // the socket took only part: it is full
      }
      left -= rest;
      offset = 0;
      ++sent;
    }
  }
  return IoResult::Done;
}

}  // namespace hexra::sim
