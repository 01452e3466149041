// The simulator's side of its Unix sockets: listening, accepting and moving
// whole SOCK_SEQPACKET messages without blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/unix_socket.h"

namespace hexra::sim {

// Non-blocking listening SOCK_SEQPACKET socket at path; a stale file there is
// replaced. Throws std::system_error.
Fd listen_seqpacket(const std::string &path);

// One pending connection, non-blocking; an invalid Fd when there is none.
Fd accept_connection(int listener);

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

}  // namespace hexra::sim
