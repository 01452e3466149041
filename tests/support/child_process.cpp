/*
 * Runs programs with fork and exec. spawn_process() prepares the argument and environment arrays,
 * forks and attaches the given descriptors. run_process() puts three pipes around it and loops
 * over reading both outputs, feeding the input and checking for exit, so that parent and child do
 * not block each other on full pipes.
 */
#include "child_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace hexra::test {

namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns the two ends of a close-on-exec pipe.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      fail("pipe2");
    }
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  void close_read() {
    if (read >= 0) {
      ::close(read);
    }
    read = -1;
  }
  void close_write() {
    if (write >= 0) {
      ::close(write);
    }
    write = -1;
  }
};

// Leaves out inherited entries that env replaces, so the child sees one value for each added name:
// with A=1 inherited and A=2 in env, only A=2 is passed.
std::vector<std::string> environment_with(const EnvAdditions &env) {
  std::vector<std::string> entries;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!env.contains(text.substr(0, text.find('=')))) {
      entries.push_back(std::move(text));
    }
  }
  for (const auto &[name, value] : env) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// The result points into the strings' own buffers, so they must outlive it unchanged. exec finds
// the end of the array by the null.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (std::string &s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Moves whatever is readable from fd into out; false at end of file.
bool drain(int fd, std::string &out) {
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // True means the non-blocking pipe is merely empty for now; end of file (n is 0) and other
    // errors give false.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  // A child ended by SIGKILL (9) gives 137.
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

pid_t spawn_process(const std::vector<std::string> &argv, const EnvAdditions &env, int stdin_fd,
                    int stdout_fd, int stderr_fd) {
  // The arrays are built before the fork because allocating in the child could hang on a heap lock
  // that another thread held at that moment.
  std::vector<std::string> args = argv;
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char *> argp = pointers(args);
  std::vector<char *> envp = pointers(env_strings);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal would ever come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) {
      ::_exit(127);
    }
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[3] = {stdin_fd, stdout_fd, stderr_fd};
    for (int i = 0; i < 3; ++i) {
      if (sources[i] >= 0 && ::dup2(sources[i], targets[i]) < 0) {
        ::_exit(127);
      }
    }
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

ProcessResult run_process(const std::vector<std::string> &argv, const EnvAdditions &env,
                          const std::string &input, std::chrono::milliseconds timeout) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  pid_t pid = spawn_process(argv, env, in.read, out.write, err.write);
  // The child has its own copies of these ends. Keeping a write end open here would prevent end of
  // file on the outputs.
  in.close_read();
  out.close_write();
  err.close_write();
  for (int fd : {in.write, out.read, err.read}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  ProcessResult result;
  std::size_t written = 0;
  if (input.empty()) {
    in.close_write();
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    // Outputs are read until the child exits (not until end of file: a
    // grandchild may keep the pipes open).
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    ::poll(fds, in.write >= 0 ? 3 : 2, 20);
    if (out.read >= 0 && !drain(out.read, result.out)) {
      out.close_read();
    }
    if (err.read >= 0 && !drain(err.read, result.err)) {
      err.close_read();
    }
    if (in.write >= 0) {
      ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      }
      // Closing tells the child that the input is complete. After an error such as EPIPE the
      // remaining input is dropped, while the outputs are still collected.
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        in.close_write();
      }
    }
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timed_out = true;
      exited = true;
    }
  }
  // Picks up what the child wrote between the last drain and its exit.
  if (out.read >= 0) {
    drain(out.read, result.out);
  }
  if (err.read >= 0) {
    drain(err.read, result.err);
  }
  result.exit_code = exit_code_of(status);
  return result;
}

}  // namespace hexra::test
