#include "control_client.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include "common/device_file.h"
#include "common/unix_socket.h"

namespace hexra::sim {

namespace {

constexpr int kReplyTimeoutSeconds = 10;
constexpr std::size_t kReplyBufferSize = 1 << 20;

}  // namespace

std::optional<ControlReply> send_control(const std::string &dir, std::string_view line,
                                         std::string &error) {
  std::string path = dir + "/" + std::string(kControlSocketName);
  Fd fd = connect_unix(path, SOCK_SEQPACKET);
  if (!fd.valid()) {
    error = "cannot connect to " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  timeval timeout{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
    error = "cannot send to " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string reply(kReplyBufferSize, '\0');
  ssize_t n;
  do {
    n = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    error = "no reply from " + path + (n < 0 ? ": " + std::string(std::strerror(errno)) : "");
    return std::nullopt;
  }
  reply.resize(static_cast<std::size_t>(n));
  return parse_control_reply(reply);
}

int run_ctl(const std::string &dir, const std::vector<std::string> &words) {
  std::string line;
  for (const std::string &word : words) {
    line += (line.empty() ? "" : " ") + word;
  }
  std::string error;
  auto reply = send_control(dir, line, error);
  if (!reply) {
    std::fprintf(stderr, "hexra-sim ctl: %s\n", error.c_str());
    return 2;
  }
  if (!reply->ok) {
    std::fprintf(stderr, "hexra-sim ctl: %s\n", reply->text.c_str());
    return 1;
  }
  std::fputs(reply->text.c_str(), stdout);
  return 0;
}

int run_wait(const std::string &dir, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_seconds));
  for (;;) {
    std::string error;
    auto reply = send_control(dir, "ping", error);
    if (reply && reply->ok) {
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "hexra-sim wait: no simulator answered in %s within %g s\n", dir.c_str(),
                   timeout_seconds);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace hexra::sim
