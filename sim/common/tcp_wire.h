// Devices over TCP, for programs that cannot use Unix sockets (Windows
// programs under wine). `hexra-sim serve --tcp-port PORT` listens on
// 127.0.0.1 and, before it reports ready, writes the port it got to
// DIR/tcp-port (decimal, one line). Each open device is one connection:
//
//   client -> simulator  hello: 64 bytes, the device's socket name in DIR
//                        ("dev0.sock") followed by zero bytes
//   both directions      64-byte reports back to back, one report per 64 bytes
//
// A hello that names no plugged device is answered by closing the connection.
// Both sides set TCP_NODELAY.
//
// The control interface is on a second port, written to DIR/control-tcp-port
// in the same format. A connection there carries one command: the client
// sends the command line ending in a newline, the simulator answers with the
// reply the control socket gives (control_protocol.h) and closes the
// connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hexra::sim {

inline constexpr std::string_view kTcpPortFileName = "tcp-port";
inline constexpr std::string_view kControlTcpPortFileName = "control-tcp-port";
inline constexpr std::size_t kTcpReportSize = 64;
inline constexpr std::size_t kTcpHelloSize = 64;

using TcpHello = std::array<std::uint8_t, kTcpHelloSize>;

// The hello for a device socket name; nothing for a name that does not fit.
std::optional<TcpHello> make_tcp_hello(std::string_view socket_name);
// The socket name a hello carries; nothing when it is malformed (no
// terminator, bytes after it, an empty name).
std::optional<std::string> parse_tcp_hello(std::span<const std::uint8_t> hello);

std::string format_tcp_port_file(std::uint16_t port);
std::optional<std::uint16_t> parse_tcp_port_file(std::string_view text);

}  // namespace hexra::sim
