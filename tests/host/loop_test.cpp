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
#include <thread>
#include <vector>

#include "json.h"

namespace {

using hexra::host::Json;

const std::string kHost = HEXRA_BUILD_DIR "/host/tolk_ostrel_host";

// Native messaging puts a 4-byte length in the machine's own byte order before the JSON, so memcpy
// needs no swapping. On a little-endian machine "null" becomes 04 00 00 00 and its four letters.
std::string frame(const std::string &json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + json;
}

// What a finished host leaves behind. run_host fills in status and replies after the output pipes
// have ended and the process has been waited for.
struct HostRun {
  int status = -1;  // exit code, or 128 + signal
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
    // The child drops both ends of the three pipes once they are duplicated. If it kept in[1], its
    // own standard input would never reach the end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // No libraries anywhere: the host must answer without a device.
    setenv("HEXRA_LIB_DIR", "/nonexistent", 1);
    execl(kHost.c_str(), kHost.c_str(), static_cast<char *>(nullptr));
    // Reached when execl fails. _exit leaves the buffers and exit handlers copied from the test
    // process alone, and the caller sees status 127.
    _exit(127);
  }
  // The parent must give up its copies of the child's ends, or reads from out[0] and err[0] would
  // not end when the host exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (close_stdout) close(out[0]);
  // A host that stops early leaves the writer with a broken pipe. With the signal ignored, write
  // returns -1 and the writer ends, where otherwise the whole test process would be killed.
  signal(SIGPIPE, SIG_IGN);
  // Input, replies and log flow at once: a big message and its log line must
  // not stall on a full pipe.
  std::thread writer([fd = in[1], &input] {
    for (std::size_t off = 0; off < input.size();) {
      const ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      // write may take part of the data, so the rest goes out on the next round.
      off += static_cast<std::size_t>(n);
    }
    // This is the end of input that the host waits for; without it the loop below could wait
    // forever.
    close(fd);
  });

  HostRun r;
  std::string raw;
  std::vector<pollfd> fds = {{err[0], POLLIN, 0}};
  if (!close_stdout) fds.push_back({out[0], POLLIN, 0});
  while (!fds.empty()) {
    // A negative result, such as an interrupted wait, leaves nothing to read in fds, so poll is
    // called again.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (auto it = fds.begin(); it != fds.end();) {
      // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
      // below then returns 0 and retires it.
      if (it->revents == 0) {
        ++it;
        continue;
      }
      char buf[65536];
      const ssize_t n = read(it->fd, buf, sizeof buf);
      if (n > 0) {
        (it->fd == err[0] ? r.log : raw).append(buf, static_cast<size_t>(n));
        ++it;
      } else {
        close(it->fd);
        // erase gives the next entry, so this branch must not advance the iterator as the others
        // do.
        it = fds.erase(it);
      }
    }
  }
  writer.join();
  int st = 0;
  waitpid(pid, &st, 0);
  // A host killed by SIGPIPE, signal 13, would show as 141.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // A reply of 10 bytes moves the offset by 14. Fewer than four bytes at the end are ignored,
  // while a body that is cut short makes the parse throw.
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
  // Zero to three bytes of the length arrive; zero is simply an empty input.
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

// Lines of the log, split at line feeds only.
std::vector<std::string> lines_of(const std::string &log) {
  std::vector<std::string> out;
  // Text after the last line feed is not returned, so an unfinished line does not count.
  for (std::size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    out.push_back(log.substr(start, nl - start));
  }
  return out;
}

TEST(HostLoop, PinNeverReachesTheLog) {
  const HostRun r = run_host(frame(R"({"op":"login","pin":"s3cr3t-7781"})"));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0]["ok"], false);
  EXPECT_NE(r.log.find("[traffic] <- {'op': 'login', 'pin': '<redacted>'}"), std::string::npos);
  EXPECT_EQ(r.log.find("s3cr3t-7781"), std::string::npos);
}

TEST(HostLoop, PinIsRedactedAtAnyDepthInEveryLine) {
  // body is framed and sent, status is the expected exit code, and line is text that the log must
  // contain.
  struct Case {
    std::string body;
    int status;
    std::string line;
  };
  const Case cases[] = {
      // The orderly stop for a message that is not an object renders it too.
      {R"([{"op":"login","pin":"s3cr3t-7781"}])", 1,
       "[host] stopping: message is not a JSON object: [{'op': 'login', 'pin': '<redacted>'}]"},
      {R"({"op":"probe","x":{"pin":"s3cr3t-7781"}})", 0,
       "[traffic] <- {'op': 'probe', 'x': {'pin': '<redacted>'}}"},
      {R"({"op":{"pin":"s3cr3t-7781"}})", 0, "[timing] op={'pin': '<redacted>'} took "},
  };
  for (const auto &c : cases) {
    const HostRun r = run_host(frame(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("s3cr3t"), std::string::npos) << r.log;
  }
}

TEST(HostLoop, DeeplyNestedMessagesAreAnsweredOrStopTheHostInOrder) {
  for (const std::size_t depth : {20'000u, 500'000u}) {
    // The larger depth makes a body of 1,000,000 brackets, far more than a pipe usually holds, so
    // it also exercises the parallel writing and reading in run_host.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // Keys the host does not read are ignored, however deep.
    const HostRun probe =
        run_host(frame(R"({"op":"probe","x":)" + deep + "}") + frame(R"({"op":"nope"})"));
    EXPECT_EQ(probe.status, 0) << depth;
    ASSERT_EQ(probe.replies.size(), 2u) << depth << probe.log.substr(0, 2000);
    EXPECT_EQ(probe.replies[0].dump(), R"({"ok":true,"device_present":false})");
    EXPECT_NE(probe.log.find("[traffic] <- {'op': 'probe', 'x': [[[["), std::string::npos);
    EXPECT_NE(probe.log.find("]]]]}\n"), std::string::npos);
    EXPECT_NE(probe.log.find("\n[timing] op=probe took "), std::string::npos);

    // The same nesting as the whole message is an array, not an object: the host stops with 1 and
    // the request behind it gets no reply.
    const HostRun array = run_host(frame(deep) + frame(R"({"op":"nope"})"));
    EXPECT_EQ(array.status, 1) << depth;
    EXPECT_TRUE(array.replies.empty());
    EXPECT_NE(array.log.find("[host] stopping: message is not a JSON object: [[[["),
              std::string::npos);
  }
}

TEST(HostLoop, TextFromThePeerCannotForgeLogLines) {
  // The doubled backslashes leave JSON escapes in the message, so the host decodes real line
  // breaks. The log has to turn them back into visible escapes.
  const std::string forged =
      "x\\n[sign] hard failure, tolk_st=0x7: forged\\r\\n[probe] open failed: \\u2028y";
  const HostRun r = run_host(frame(R"({"op":")" + forged + R"("})"));
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), 1u);
  // ready, request, timing, reply: one line per call.
  const auto lines = lines_of(r.log);
  ASSERT_EQ(lines.size(), 4u) << r.log;
  EXPECT_EQ(
      lines[2].rfind(
          "[timing] op=x\\n[sign] hard failure, tolk_st=0x7: forged\\r\\n[probe] open failed: "
          "\\u2028y took ",
          0),
      0u)
      << lines[2];
  for (const auto &line : lines) EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(HostLoop, MessagesThatAreNotObjectsStopTheHost) {
  struct Case {
    std::string input;
    int status;
  };
  const Case cases[] = {
      {frame("[1,2]"), 1},
      {frame("\"probe\""), 1},
      {frame("{\"op\":"), 1},                         // not JSON
      {frame("{\"op\":\"\xff\"}"), 1},                // not UTF-8
      {frame(""), 1},                                 // empty body
      {frame(R"({"op":"probe"})").substr(0, 10), 1},  // body cut short
      {frame("null"), 0},                             // null is a polite end
  };
  for (const auto &c : cases) {
    // The valid request behind each case shows that the host has stopped, as it would otherwise be
    // answered. For the cut body it also supplies bytes: 14 are announced and 6 present, so 8 are
    // taken from the next frame and the result is not JSON.
    const HostRun r = run_host(c.input + frame(R"({"op":"nope"})"));
    EXPECT_EQ(r.status, c.status) << c.input.substr(4);
    EXPECT_TRUE(r.replies.empty()) << c.input.substr(4);
  }
}

TEST(HostLoop, ABodyTheInputEndsInsideIsNotAnswered) {
  // 18 bytes announced, 14 arrive: they happen to be a whole JSON object.
  const HostRun r = run_host(frame(R"({"op":"probe"}    )").substr(0, 4 + 14));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.replies.empty());
  EXPECT_NE(r.log.find("[host] stopping: message is cut short by the end of input"),
            std::string::npos)
      << r.log;
}

TEST(HostLoop, ClosedStandardOutputEndsTheHostWithoutASignal) {
  // The read end is closed, so the reply cannot be written. The host must notice this and exit
  // with 1, not die from SIGPIPE with 141.
  const HostRun r = run_host(frame(R"({"op":"nope"})"), /*close_stdout=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.log.find("standard output is closed"), std::string::npos);
}

}  // namespace
