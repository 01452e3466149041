// The simulator as a child process: its ready line read from a pipe, SIGTERM
// to stop it, `hexra-sim ctl` for control commands.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "sim_fixture.h"
#include "sim_fixture_platform.h"

namespace hexra::test {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr std::string_view kReadyLine = "hexra-sim: ready\n";

pid_t pid_of(std::intptr_t process) { return static_cast<pid_t>(process); }

// Reads the child's stdout until the ready line; what it printed otherwise
// goes into the error message.
void await_ready(int fd, pid_t pid) {
  // Fixed once, so a child that keeps printing other text cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  std::string seen;
  // The search covers everything read so far, because the ready line may arrive split over several
  // reads.
  while (seen.find(kReadyLine) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("hexra-sim (pid " + std::to_string(pid) +
                               ") not ready within 20 s; stdout: " + seen);
    }
    pollfd watch{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the check of the remaining time
    // decides whether to give up.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means end of file: no write end is open any more, which is taken as the child's exit.
    // This works only because start() closes its own copy of the write end first. The blocking
    // waitpid then collects the exit code for the message.
    if (n == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      throw std::runtime_error("hexra-sim exited with code " +
                               std::to_string(exit_code_of(status)) +
                               " before it was ready (its stderr is above); stdout: " + seen);
    }
    if (n > 0) {
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

namespace detail {

unsigned current_process_id() { return static_cast<unsigned>(::getpid()); }

std::string make_sim_dir() {
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  std::string pattern = "/tmp/hexra-sim-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

}  // namespace detail

void Simulator::start() {
  // Clients told to use TCP need the simulator to listen there.
  const char *transport = std::getenv("HEXRA_SIM_TRANSPORT");
  const bool tcp = transport != nullptr && std::string_view(transport) == "tcp";
  std::vector<std::string> argv{simulator_binary()};
  for (std::string &word : serve_arguments(dir_, tcp)) argv.push_back(std::move(word));
  int fds[2];
  // Close-on-exec keeps other programs started by this process from inheriting the write end,
  // which would hide the end of file from await_ready.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    pid = spawn_process(argv, {}, dev_null, fds[1], -1);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(dev_null);
    throw;
  }
  ::close(fds[1]);
  ::close(dev_null);
  try {
    await_ready(fds[0], pid);
  } catch (...) {
    ::close(fds[0]);
    // await_ready has already reaped the child if it exited early; waitpid then returns -1 and
    // nothing is killed. A result of 0 means it is still running, as after a timeout, so it is
    // killed and reaped here.
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    throw;
  }
  // The simulator prints nothing more on stdout; closing our end is safe.
  ::close(fds[0]);
  // Set only after success, so a failed start leaves -1 and a later stop() has no process to
  // signal.
  process_ = pid;
}

int Simulator::stop() {
  if (process_ < 0) {
    return exit_code_;
  }
  const pid_t pid = pid_of(process_);
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  // WNOHANG returns 0 while the child runs, so this polls every 5 ms until it is reaped or the
  // deadline passes.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "hexra-sim (pid %d) ignored SIGTERM; killing it\n", pid);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once reaped, the id may be given to another process, so it must not be signalled again.
  process_ = -1;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

CtlResult Simulator::ctl(const std::string &command) const {
  std::vector<std::string> argv{simulator_binary(), "ctl", "--dir", dir_};
  std::size_t pos = 0;
  // Runs of spaces yield no empty words: "a  bc" gives "a" from 0 and "bc" from 3. For the last
  // word end is npos, so substr takes the rest and the next search ends the loop.
  while ((pos = command.find_first_not_of(' ', pos)) != std::string::npos) {
    std::size_t end = command.find(' ', pos);
    argv.push_back(command.substr(pos, end - pos));
    pos = end;
  }
  ProcessResult result = run_process(argv);
  return {result.exit_code, result.out + result.err};
}

}  // namespace hexra::test
