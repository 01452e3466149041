// Runs hexra-lock-holder in its own process and waits until it holds the lock.
#ifndef HEXRA_TESTS_LOCK_HOLDER_H
#define HEXRA_TESTS_LOCK_HOLDER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "hexra/link.h"

extern char **environ;

namespace hexra::test {

// A name no other test or test run uses at the same time.
inline std::string unique_lock_name(const std::string &tag) {
  static int counter = 0;
  return "lp-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

class LockHolder {
 public:
  // Starts the holder; `ready()` tells whether it took the lock in time.
  // With `hold_ms`, it takes the lock again at once after each `hold_ms`.
  LockHolder(const std::string &name, int seconds, int hold_ms = 0) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string secs = std::to_string(seconds), hold = std::to_string(hold_ms);
    char *argv[] = {const_cast<char *>(HEXRA_LOCK_HOLDER), const_cast<char *>(name.c_str()),
                    const_cast<char *>(secs.c_str()),
                    hold_ms > 0 ? const_cast<char *>(hold.c_str()) : nullptr, nullptr};
    if (posix_spawn(&pid_, HEXRA_LOCK_HOLDER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
    ready_ = pid_ > 0 && wait_for_line("locked\n", std::chrono::seconds(20));
  }
  ~LockHolder() {
    kill();
    if (output_ >= 0) close(output_);
  }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;

  bool ready() const { return ready_; }

  // Ends the holder at once and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits for the holder to end by itself; its exit status, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool wait_for_line(const std::string &line, std::chrono::seconds limit) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen.find(line) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[128];
      const ssize_t n = read(output_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  bool ready_ = false;
};

}  // namespace hexra::test

#endif
