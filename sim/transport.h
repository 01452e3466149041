// The simulator's side of its sockets: listening, accepting and moving whole
// SOCK_SEQPACKET messages without blocking; the same for the fixed-size
// reports of a TCP stream (common/tcp_wire.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/tcp_wire.h"
#include "common/unix_socket.h"

namespace hexra::sim {

// Non-blocking listening SOCK_SEQPACKET socket at path; a stale file there is
// replaced. Throws std::system_error.
Fd listen_seqpacket(const std::string &path);

// Non-blocking TCP listening socket on 127.0.0.1:port (0: a free port the
// system picks); `bound` receives the port. Throws std::system_error.
Fd listen_tcp_loopback(std::uint16_t port, std::uint16_t &bound);

// One pending connection, non-blocking; an invalid Fd when there is none.
Fd accept_connection(int listener);
// Sends small writes at once (a report must not wait for the next one).
void set_no_delay(int fd);

enum class IoResult { Done, WouldBlock, Closed };

// One message into buffer (a longer message is cut); size receives its length.
IoResult receive_message(int fd, std::span<std::uint8_t> buffer, std::size_t &size);
// One whole message.
IoResult send_message(int fd, std::span<const std::uint8_t> message);

// Sends the messages in order with as few system calls as the socket allows;
// `sent` tells how many went out. Done when all did, else what stopped the
// rest (WouldBlock or Closed).
IoResult send_messages(int fd, std::span<const std::span<const std::uint8_t>> messages,
                       std::size_t &sent);

// Cuts a TCP byte stream into reports of a fixed size. Reads at most what
// completes the current report, so bytes beyond it stay in the socket and
// keep it readable for poll().
class ReportStream {
 public:
  // The next whole report into `report` (kTcpReportSize bytes). WouldBlock
  // until all of it is in; Closed at the end of the stream or on an error.
  IoResult receive(int fd, std::span<std::uint8_t> report);

 private:
  std::array<std::uint8_t, kTcpReportSize> partial_{};
  std::size_t have_ = 0;
};

// Sends whole messages as one byte stream. `offset` is how much of the first
// message went out before and becomes how much of the last one went out when
// the socket fills; `sent` counts the messages completed.
IoResult send_stream(int fd, std::span<const std::span<const std::uint8_t>> messages,
                     std::size_t &offset, std::size_t &sent);

}  // namespace hexra::sim
