/*
 * Exchanges messages with a child process over two pipes, each message being a four-byte length in
 * this machine's byte order and then the body. request() is send() followed by reply(), so a reply
 * belongs to a request by order alone. finish() ends the conversation and reaps the child; the
 * destructor calls it if needed and then removes the log file.
 */
#include "host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.h"

namespace hexra::test {
namespace {

bool read_exact(int fd, void *dst, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  auto *p = static_cast<char *>(dst);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the deadline check, which decides when
    // to give up.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

HostProcess::HostProcess(const EnvAdditions &env, std::vector<std::string> command) {
  if (command.empty()) command = {HEXRA_BUILD_DIR "/host/tolk_ostrel_host"};
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  char path[] = "/tmp/hexra-host-log-XXXXXX";
  const int log = mkstemp(path);
  log_path_ = path;
  signal(SIGPIPE, SIG_IGN);
  pid_ = spawn_process(command, env, in[0], out[1], log);
  // With out[1] still open here, reply() would sit out its timeout instead of seeing end of file
  // when the host exits.
  close(in[0]);
  close(out[1]);
  close(log);
  in_ = in[1];
  out_ = out[0];
}

HostProcess::~HostProcess() {
  if (pid_ > 0) finish();
  unlink(log_path_.c_str());
}

void HostProcess::send(const nlohmann::ordered_json &req) { send_raw(req.dump()); }

void HostProcess::send_raw(const std::string &body) {
  // The length counts the body only: "{}" gives 2 and a frame of 6 bytes.
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  std::memcpy(frame.data(), &n, 4);
  frame += body;
  ASSERT_EQ(write(in_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
}

std::optional<nlohmann::ordered_json> HostProcess::reply(std::chrono::seconds timeout) {
  // One deadline covers both the length and the body.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint32_t n = 0;
  if (!read_exact(out_, &n, 4, deadline)) return std::nullopt;
  std::string body(n, '\0');
  if (!read_exact(out_, body.data(), n, deadline)) return std::nullopt;
  return nlohmann::ordered_json::parse(body);
}

nlohmann::ordered_json HostProcess::request(const nlohmann::ordered_json &req,
                                            std::chrono::seconds timeout) {
  send(req);
  auto r = reply(timeout);
  if (!r) {
    ADD_FAILURE() << "no reply to " << req.dump() << "\nlog:\n" << log();
    return nlohmann::ordered_json::object();
  }
  return *r;
}

int HostProcess::finish() {
  // Closing comes before the wait, since a host that reads until end of file would otherwise never
  // exit.
  if (in_ >= 0) close(in_);
  in_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
  return exit_code_of(status);
}

std::string HostProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace hexra::test
