// Running other programs from tests.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace hexra::test {

struct ProcessResult {
  int exit_code = -1;      // the exit status, or 128 + signal number
  std::string out;         // standard output
  std::string err;         // standard error
  bool timed_out = false;  // killed after the timeout
};

using EnvAdditions = std::map<std::string, std::string>;

// Runs argv (argv[0] looked up in PATH) with this process's environment plus
// `env`, feeds `input` to its standard input and collects both outputs. A child
// still running after `timeout` is killed. Sets SIGPIPE to ignored in this
// process (a child that stops reading must not kill the test).
ProcessResult run_process(const std::vector<std::string> &argv, const EnvAdditions &env = {},
                          const std::string &input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Starts argv without waiting. stdin_fd/stdout_fd/stderr_fd become the child's
// descriptors; -1 keeps this process's own. The child gets SIGTERM when this
// thread ends. Throws std::system_error.
pid_t spawn_process(const std::vector<std::string> &argv, const EnvAdditions &env, int stdin_fd,
                    int stdout_fd, int stderr_fd);

// waitpid() status as an exit code: the exit status, or 128 + signal number.
int exit_code_of(int wait_status);

}  // namespace hexra::test
