// Running other programs from tests.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace hexra::test {

struct ProcessResult {
  int exitCode = -1;      // the exit status, or 128 + signal number
  std::string out;        // standard output
  std::string err;        // standard error
  bool timedOut = false;  // killed after the timeout
};

using EnvAdditions = std::map<std::string, std::string>;

// Runs argv (argv[0] looked up in PATH) with this process's environment plus
// `env`, feeds `input` to its standard input and collects both outputs. A child
// still running after `timeout` is killed. Sets SIGPIPE to ignored in this
// process (a child that stops reading must not kill the test).
ProcessResult runProcess(const std::vector<std::string> &argv, const EnvAdditions &env = {},
                         const std::string &input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Starts argv without waiting. stdinFd/stdoutFd/stderrFd become the child's
// descriptors; -1 keeps this process's own. The child gets SIGTERM when this
// thread ends. Throws std::system_error.
pid_t spawnProcess(const std::vector<std::string> &argv, const EnvAdditions &env, int stdinFd,
                   int stdoutFd, int stderrFd);

// waitpid() status as an exit code: the exit status, or 128 + signal number.
int exitCodeOf(int waitStatus);

}  // namespace hexra::test
