// The host process as a browser runs it: framed messages on standard input,
// replies on standard output, the log on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "json.h"

namespace {

using hexra::host::Json;

const std::string kHost = HEXRA_BUILD_DIR "/host/tolk_ostrel_host";

std::string frame(const std::string &json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + json;
}

struct HostRun {
  int status = -1;                 // exit code, or 128 + signal
  std::vector<Json> replies;
  std::string log;
};

// Runs the host with `input` on standard input (then closed). With
// close_stdout the host's standard output is closed before it answers.
HostRun run_host(const std::string &input, bool close_stdout = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // No libraries anywhere: the host must answer without a device.
    setenv("HEXRA_LIB_DIR", "/nonexistent", 1);
    execl(kHost.c_str(), kHost.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (close_stdout) close(out[0]);
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);

  HostRun r;
  std::string raw;
  auto drain = [](int fd, std::string &into) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) into.append(buf, static_cast<size_t>(n));
  };
  if (!close_stdout) {
    drain(out[0], raw);
    close(out[0]);
  }
  drain(err[0], r.log);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  for (std::size_t off = 0; off + 4 <= raw.size();) {
    std::uint32_t n;
    std::memcpy(&n, raw.data() + off, 4);
    r.replies.push_back(Json::parse(raw.substr(off + 4, n)));
    off += 4 + n;
  }
  return r;
}

TEST(HostLoop, EndOfInputInsideThePrefixIsANormalEnd) {
  const std::string probe = frame(R"({"op":"probe"})");
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const HostRun r = run_host(probe.substr(0, cut));
    EXPECT_EQ(r.status, 0) << cut;
    EXPECT_TRUE(r.replies.empty());
    EXPECT_NE(r.log.find("[timing] process start -> ready: "), std::string::npos);
  }
}

TEST(HostLoop, TwoRequestsInOneWriteAreAnsweredInOrder) {
  const HostRun r = run_host(frame(R"({"op":"nope"})") + frame(R"({"pin":"x"})"));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_EQ(r.replies[0].dump(), R"({"ok":false,"error":"UNKNOWN_OP"})");
  EXPECT_EQ(r.replies[1].dump(), R"({"ok":false,"error":"UNKNOWN_OP"})");
  EXPECT_NE(r.log.find("[timing] op=nope took "), std::string::npos);
  EXPECT_NE(r.log.find("[timing] op=None took "), std::string::npos);
  EXPECT_NE(r.log.find("[traffic] -> {'ok': False, 'error': 'UNKNOWN_OP'}"), std::string::npos);
}

TEST(HostLoop, PinNeverReachesTheLog) {
  const HostRun r = run_host(frame(R"({"op":"login","pin":"s3cr3t-7781"})"));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0]["ok"], false);
  EXPECT_NE(r.log.find("[traffic] <- {'op': 'login', 'pin': '<redacted>'}"), std::string::npos);
  EXPECT_EQ(r.log.find("s3cr3t-7781"), std::string::npos);
}

TEST(HostLoop, MessagesThatAreNotObjectsStopTheHost) {
  struct Case { std::string input; int status; };
  const Case cases[] = {
      {frame("[1,2]"), 1},
      {frame("\"probe\""), 1},
      {frame("{\"op\":"), 1},                   // not JSON
      {frame("{\"op\":\"\xff\"}"), 1},          // not UTF-8
      {frame(""), 1},                           // empty body
      {frame(R"({"op":"probe"})").substr(0, 10), 1},  // body cut short
      {frame("null"), 0},                       // null is a polite end
  };
  for (const auto &c : cases) {
    const HostRun r = run_host(c.input + frame(R"({"op":"nope"})"));
    EXPECT_EQ(r.status, c.status) << c.input.substr(4);
    EXPECT_TRUE(r.replies.empty()) << c.input.substr(4);
  }
}

TEST(HostLoop, ClosedStandardOutputEndsTheHostWithoutASignal) {
  const HostRun r = run_host(frame(R"({"op":"nope"})"), /*close_stdout=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.log.find("standard output is closed"), std::string::npos);
}

}  // namespace
