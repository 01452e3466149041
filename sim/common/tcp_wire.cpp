/*
 * Encodes and checks the fixed-size hello that names a device, and the one-line text holding a
 * port number. Each parser returns nothing for malformed input, so callers get either a usable
 * value or none.
 */
#include "tcp_wire.h"

#include <algorithm>

#include "numbers.h"

namespace hexra::sim {

std::optional<TcpHello> make_tcp_hello(std::string_view socket_name) {
  // At most 63 characters fit, because at least one zero must follow the name. A zero inside it
  // would end the name early for the reader.
  if (socket_name.empty() || socket_name.size() >= kTcpHelloSize ||
      socket_name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Starts zeroed, so the padding is already there: "dev0.sock" fills 9 bytes and leaves 55 zeros.
  TcpHello hello{};
  std::copy(socket_name.begin(), socket_name.end(), hello.begin());
  return hello;
}

std::optional<std::string> parse_tcp_hello(std::span<const std::uint8_t> hello) {
  if (hello.size() != kTcpHelloSize) return std::nullopt;
  auto end = std::find(hello.begin(), hello.end(), std::uint8_t{0});
  if (end == hello.begin() || end == hello.end()) return std::nullopt;
  if (!std::all_of(end, hello.end(), [](std::uint8_t byte) { return byte == 0; })) {
    return std::nullopt;
  }
  return std::string(hello.begin(), end);
}

std::string format_tcp_port_file(std::uint16_t port) { return std::to_string(port) + "\n"; }

// Drops line endings first, so "8080\r\n" gives 8080. Port 0 is refused, as nothing can be reached
// there.
std::optional<std::uint16_t> parse_tcp_port_file(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto port = parse_unsigned(text, 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace hexra::sim
