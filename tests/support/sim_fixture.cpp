#include "sim_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"

namespace hexra::test {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr std::string_view kReadyLine = "hexra-sim: ready\n";

std::string make_temp_dir() {
  std::string pattern = "/tmp/hexra-sim-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

// Reads the child's stdout until the ready line; what it printed otherwise
// goes into the error message.
void await_ready(int fd, pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  std::string seen;
  while (seen.find(kReadyLine) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("hexra-sim (pid " + std::to_string(pid) +
                               ") not ready within 20 s; stdout: " + seen);
    }
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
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

std::string simulator_binary() {
  const char *bin = std::getenv("HEXRA_SIM_BIN");
  if (bin != nullptr && *bin != '\0') {
    return bin;
  }
  return HEXRA_SIM_BIN;
}

std::string unique_serial(std::string_view prefix) {
  static unsigned counter = 0;
  char suffix[16];
  // pids stay below 2^22: six hex digits; then two base-36 digits of counter.
  constexpr const char *kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned n = counter++ % (36 * 36);
  std::snprintf(suffix, sizeof suffix, "%06X%c%c", static_cast<unsigned>(::getpid()) & 0xFFFFFFu,
                kDigits[n / 36], kDigits[n % 36]);
  return std::string(prefix.substr(0, 4)) + suffix;
}

Simulator::Simulator(std::vector<std::string> device_args)
    : args_(std::move(device_args)), dir_(make_temp_dir()) {
  try {
    start();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
  ::setenv("HEXRA_SIM_DIR", dir_.c_str(), 1);
}

Simulator::~Simulator() {
  stop();
  const char *current = std::getenv("HEXRA_SIM_DIR");
  if (current != nullptr && current == dir_) {
    ::unsetenv("HEXRA_SIM_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Simulator::start() {
  std::vector<std::string> argv{simulator_binary(), "serve", "--dir", dir_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // Clients told to use TCP need the simulator to listen there.
  const char *transport = std::getenv("HEXRA_SIM_TRANSPORT");
  if (transport != nullptr && std::string_view(transport) == "tcp" &&
      std::find(args_.begin(), args_.end(), "--tcp-port") == args_.end()) {
    argv.insert(argv.end(), {"--tcp-port", "0"});
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  try {
    pid_ = spawn_process(argv, {}, dev_null, fds[1], -1);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(dev_null);
    throw;
  }
  ::close(fds[1]);
  ::close(dev_null);
  try {
    await_ready(fds[0], pid_);
  } catch (...) {
    ::close(fds[0]);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    throw;
  }
  // The simulator prints nothing more on stdout; closing our end is safe.
  ::close(fds[0]);
}

int Simulator::stop() {
  if (pid_ < 0) {
    return exit_code_;
  }
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "hexra-sim (pid %d) ignored SIGTERM; killing it\n", pid_);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

void Simulator::restart() {
  stop();
  start();
}

CtlResult Simulator::ctl(const std::string &command) const {
  std::vector<std::string> argv{simulator_binary(), "ctl", "--dir", dir_};
  std::size_t pos = 0;
  while ((pos = command.find_first_not_of(' ', pos)) != std::string::npos) {
    std::size_t end = command.find(' ', pos);
    argv.push_back(command.substr(pos, end - pos));
    pos = end;
  }
  ProcessResult result = run_process(argv);
  return {result.exit_code, result.out + result.err};
}

}  // namespace hexra::test
