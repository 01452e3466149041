// The client side of a TCP connection to the simulator on 127.0.0.1, the
// same interface on Linux (tcp_socket_posix.cpp) and Windows
// (tcp_socket_win.cpp, Winsock). The socket stays blocking: waits go through
// wait_readable, and receive takes only what is there once it reported Ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace hexra::sim {

class TcpClient {
 public:
  // Connected, with TCP_NODELAY; nothing (and the reason in error) on failure.
  static std::optional<TcpClient> connect_loopback(std::uint16_t port, std::string &error);

  TcpClient() = default;
  ~TcpClient() { close(); }
  TcpClient(TcpClient &&other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  TcpClient &operator=(TcpClient &&other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  TcpClient(const TcpClient &) = delete;
  TcpClient &operator=(const TcpClient &) = delete;

  // Every byte, or false with the reason in error.
  bool send_all(std::span<const std::uint8_t> bytes, std::string &error);

  enum class Wait { Ready, Timeout, Failed };
  // Until bytes (or the end of the stream) are there; milliseconds 0 only
  // looks, below 0 waits without limit.
  Wait wait_readable(int milliseconds, std::string &error);

  // After Ready: the bytes there, up to buffer's size. Their count, 0 at the
  // end of the stream, -1 on an error (the reason in error).
  std::ptrdiff_t receive(std::span<std::uint8_t> buffer, std::string &error);

 private:
  static constexpr std::intptr_t kNone = -1;  // also Winsock's INVALID_SOCKET
  explicit TcpClient(std::intptr_t handle) : handle_(handle) {}
  void close();

  std::intptr_t handle_ = kNone;  // the platform's socket
};

}  // namespace hexra::sim
