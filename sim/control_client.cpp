/*
 * Sends command lines to a running simulator and turns the answers into process output and exit
 * codes. send_control picks the route: a single message over the Unix socket, or a TCP connection
 * to the port read from a file in the same directory. run_ctl makes one such exchange and prints
 * its outcome, while run_wait repeats a ping until it is answered or time runs out. Each call
 * opens its own connection, so no state carries over between commands.
 */
#include "control_client.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include "common/device_file.h"
#include "common/file_io.h"
#include "common/tcp_wire.h"
#include "common/unix_socket.h"

namespace hexra::sim {

namespace {

constexpr int kReplyTimeoutSeconds = 10;
// The reply must fit in one receive: on a SOCK_SEQPACKET socket, whatever exceeds the buffer is
// discarded.
constexpr std::size_t kReplyBufferSize = 1 << 20;

std::optional<ControlReply> send_control_unix(const std::string &dir, std::string_view line,
                                              std::string &error) {
  std::string path = dir + "/" + std::string(kControlSocketName);
  Fd fd = connect_unix(path, SOCK_SEQPACKET);
  if (!fd.valid()) {
    error = "cannot connect to " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Without a receive timeout, a simulator that accepts but never replies would block the caller
  // forever.
  timeval timeout{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error here instead of a SIGPIPE that ends
  // the process.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
    error = "cannot send to " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string reply(kReplyBufferSize, '\0');
  ssize_t n;
  // Only an interrupted call is retried. An expired timeout gives EAGAIN, which leaves the loop as
  // a failure.
  do {
    n = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // Zero means the peer closed without replying; errno is not set then, so it is left out of the
    // message.
    error = "no reply from " + path + (n < 0 ? ": " + std::string(std::strerror(errno)) : "");
    return std::nullopt;
  }
  reply.resize(static_cast<std::size_t>(n));
  return parse_control_reply(reply);
}

}  // namespace

std::optional<ControlReply> send_control(const std::string &dir, std::string_view line,
                                         std::string &error, ControlPath path) {
  if (path == ControlPath::Unix) return send_control_unix(dir, line, error);
  const std::string port_file = dir + "/" + std::string(kControlTcpPortFileName);
  // The file is read anew on each call, so run_wait notices a port file that appears after it
  // started.
  std::optional<std::string> text = read_file(port_file);
  std::optional<std::uint16_t> port = text ? parse_tcp_port_file(*text) : std::nullopt;
  if (!port) {
    error = "no port in " + port_file;
    return std::nullopt;
  }
  return send_control_tcp(*port, line, error);
}

int run_ctl(const std::string &dir, const std::vector<std::string> &words, ControlPath path) {
  std::string line;
  for (const std::string &word : words) {
    // Words are joined with single blanks, where split_words separates them again.
    line += (line.empty() ? "" : " ") + word;
  }
  std::string error;
  const CtlOutcome outcome = ctl_outcome(send_control(dir, line, error, path), error);
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.exit_code;
}

int run_wait(const std::string &dir, double timeout_seconds, ControlPath path) {
  // Going through duration<double> keeps fractions: 0.5 becomes 500 ms.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_seconds));
  for (;;) {
    std::string error;
    auto reply = send_control(dir, "ping", error, path);
    if (reply && reply->ok) {
      return 0;
    }
    // Tested after the attempt, so a timeout of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "hexra-sim wait: no simulator answered in %s within %g s\n", dir.c_str(),
                   timeout_seconds);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace hexra::sim
