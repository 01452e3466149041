/*
 * Runs each worker with its output and errors sent to two files of its own, then collects the
 * results in start order. finish() waits for a process before it reads that worker's files and
 * takes the figures out of its output. Since no pipe is involved, a worker can keep writing while
 * finish() waits for another one.
 */
#include "worker_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "key_value.h"

namespace hexra::stress {

namespace {

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void parse_summary(WorkerResult &r) {
  if (auto n = test::field_of(r.out, "ops")) r.ops = *n;
  // This count goes into the same field as "ops" and wins when both words are present.
  if (auto n = test::field_of(r.out, "signatures")) r.ops = *n;
  if (auto n = test::field_of(r.out, "longest_wait_ms")) {
    r.longest_wait_ms = static_cast<long long>(*n);
  }
}

}  // namespace

WorkerPool::~WorkerPool() {
  for (Running &w : running_) {
    if (w.pid > 0) {
      ::kill(w.pid, SIGTERM);
      ::waitpid(w.pid, nullptr, 0);
    }
  }
}

void WorkerPool::start(const std::string &name, const std::string &serial,
                       const std::vector<std::string> &argv, test::EnvAdditions env) {
  Running w;
  w.result.name = name;
  w.result.serial = serial;
  // The index keeps workers of the same name apart: the second one started as "sign" writes
  // "1-sign.out".
  const std::string base = dir_ + "/" + std::to_string(running_.size()) + "-" + name;
  w.out_path = base + ".out";
  w.err_path = base + ".err";
  const int out = ::open(w.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(w.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  env["HEXRA_SERIAL"] = serial;
  w.pid = test::spawn_process(argv, env, -1, out, err);
  ::close(out);
  ::close(err);
  running_.push_back(std::move(w));
}

std::vector<WorkerResult> WorkerPool::finish() {
  std::vector<WorkerResult> results;
  for (Running &w : running_) {
    int status = 0;
    if (::waitpid(w.pid, &status, 0) == w.pid) w.result.exit_code = test::exit_code_of(status);
    // The process is reaped, so the destructor must not signal this pid, which may be reused.
    w.pid = -1;
    w.result.out = read_text(w.out_path);
    w.result.err = read_text(w.err_path);
    parse_summary(w.result);
    results.push_back(w.result);
  }
  running_.clear();
  return results;
}

}  // namespace hexra::stress
