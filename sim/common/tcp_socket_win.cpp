/*
 * Implements TcpClient on Winsock, which connect_loopback starts before it creates the first
 * socket. Handles are kept as integers and converted back to SOCKET for each call. Failures are
 * described from Winsock's own error code, since these calls do not report through errno.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "tcp_socket.h"

namespace hexra::sim {

namespace {

SOCKET socket_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Fetches the code first, because later calls may replace it. System messages end in a full stop
// and line break, which are trimmed so that the number can follow in brackets; if no message is
// found, a fixed text stands in.
std::string winsock_text(const char *what) {
  const int code = WSAGetLastError();
  char text[256] = {};
  // IGNORE_INSERTS leaves placeholders such as %1 in a message untouched, as no arguments are
  // supplied for them.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = 0;
  return std::string(what) + ": " + (n > 0 ? text : "Winsock error") + " (" + std::to_string(code) +
         ")";
}

// Winsock is started once per process and left running.
bool start_winsock(std::string &error) {
  static std::once_flag once;
  // Set once under call_once and then only read, so a failed start is not tried again and later
  // callers get the same error.
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data{};
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  // WSAStartup returns its error code directly; WSAGetLastError is not used for it.
  if (result != 0) error = "WSAStartup failed (" + std::to_string(result) + ")";
  return result == 0;
}

}  // namespace

std::optional<TcpClient> TcpClient::connect_loopback(std::uint16_t port, std::string &error) {
  if (!start_winsock(error)) return std::nullopt;
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) {
    error = winsock_text("socket");
    return std::nullopt;
  }
  // From here the client owns the socket, and a failed connect closes it on return.
  TcpClient client(static_cast<std::intptr_t>(fd));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    error = winsock_text(("connect 127.0.0.1:" + std::to_string(port)).c_str());
    return std::nullopt;
  }
  BOOL on = TRUE;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
  return client;
}

void TcpClient::close() {
  if (handle_ != kNone) ::closesocket(socket_of(handle_));
  handle_ = kNone;
}

bool TcpClient::send_all(std::span<const std::uint8_t> bytes, std::string &error) {
  while (!bytes.empty()) {
    // Winsock takes the length as an int, so large spans go out in pieces of at most 1 MiB. 2.5
    // MiB needs at least three rounds.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int n =
        ::send(socket_of(handle_), reinterpret_cast<const char *>(bytes.data()), chunk, 0);
    if (n == SOCKET_ERROR) {
      error = winsock_text("send");
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

TcpClient::Wait TcpClient::wait_readable(int milliseconds, std::string &error) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket_of(handle_), &readable);
  // 1500 ms becomes 1 s and 500000 us. For a negative wait the value is unused, since select gets
  // a null pointer and waits without limit.
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  // Winsock ignores the first argument, which POSIX uses for the highest descriptor plus one.
  const int rc = ::select(0, &readable, nullptr, nullptr, milliseconds < 0 ? nullptr : &limit);
  if (rc > 0) return Wait::Ready;
  if (rc == 0) return Wait::Timeout;
  error = winsock_text("select");
  return Wait::Failed;
}

std::ptrdiff_t TcpClient::receive(std::span<std::uint8_t> buffer, std::string &error) {
  // One call returns at most 1 MiB even for a larger buffer; the caller goes by the returned
  // count.
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
  const int n = ::recv(socket_of(handle_), reinterpret_cast<char *>(buffer.data()), size, 0);
  if (n == SOCKET_ERROR) {
    error = winsock_text("recv");
    return -1;
  }
  return n;
}

}  // namespace hexra::sim
