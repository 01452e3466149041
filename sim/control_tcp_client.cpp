/*
 * Carries out one control exchange over TCP and maps its result to what the command-line client
 * prints and returns. Failures to connect, send or receive yield no reply and a reason in error,
 * which ctl_outcome keeps apart from an error the simulator itself reported.
 */
#include <array>

#include "common/bytes.h"
#include "common/tcp_socket.h"
#include "control_client.h"

namespace hexra::sim {

namespace {

// Applies to each wait for data, not to the whole reply.
constexpr int kReplyTimeoutMs = 10000;
constexpr std::size_t kReplyLimit = 1 << 20;

}  // namespace

// The reply is everything up to the end of the stream.
std::optional<ControlReply> send_control_tcp(std::uint16_t port, std::string_view line,
                                             std::string &error) {
  std::optional<TcpClient> client = TcpClient::connect_loopback(port, error);
  if (!client) return std::nullopt;
  std::string request(line);
  // TCP keeps no message boundaries, so a newline marks the end of the command.
  request += '\n';
  if (!client->send_all(bytes_of(request), error)) return std::nullopt;
  std::string reply;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    switch (client->wait_readable(kReplyTimeoutMs, error)) {
      // Leaves only the switch; control goes on to receive().
      case TcpClient::Wait::Ready: break;
      case TcpClient::Wait::Timeout:
        error = "no reply from 127.0.0.1:" + std::to_string(port) + " within 10 s";
        return std::nullopt;
      case TcpClient::Wait::Failed: return std::nullopt;
    }
    const std::ptrdiff_t n = client->receive(buffer, error);
    if (n < 0) return std::nullopt;
    // The peer closed the stream, so the reply is complete.
    if (n == 0) break;
    reply.append(reinterpret_cast<const char *>(buffer.data()), static_cast<std::size_t>(n));
    // Bounds memory if the peer keeps sending; exactly 1 MiB is still accepted.
    if (reply.size() > kReplyLimit) {
      error = "reply from 127.0.0.1:" + std::to_string(port) + " too long";
      return std::nullopt;
    }
  }
  if (reply.empty()) {
    error = "no reply from 127.0.0.1:" + std::to_string(port);
    return std::nullopt;
  }
  return parse_control_reply(reply);
}

CtlOutcome ctl_outcome(const std::optional<ControlReply> &reply, const std::string &error) {
  if (!reply) return {2, {}, "hexra-sim ctl: " + error + "\n"};
  if (!reply->ok) return {1, {}, "hexra-sim ctl: " + reply->text + "\n"};
  return {0, reply->text, {}};
}

}  // namespace hexra::sim
