// Worker processes of the stress tests: started together, each with its own
// device serial, and read back once all have ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace hexra::stress {

// What one worker did: its summary line "ops=N ... longest_wait_ms=W" (the
// PKCS#11 signer says "signatures=N").
struct WorkerResult {
  std::string name;
  std::string serial;
  int exit_code = -1;
  std::string out, err;
  unsigned long ops = 0;
  long long longest_wait_ms = -1;
};

class WorkerPool {
 public:
  explicit WorkerPool(std::string dir) : dir_(std::move(dir)) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  // Starts argv with HEXRA_SERIAL=serial added to `env`.
  void start(const std::string &name, const std::string &serial,
             const std::vector<std::string> &argv, test::EnvAdditions env = {});
  // Waits for every worker.
  std::vector<WorkerResult> finish();

 private:
  struct Running {
    WorkerResult result;
    pid_t pid = -1;
    std::string out_path, err_path;
  };
  std::string dir_;
  std::vector<Running> running_;
};

}  // namespace hexra::stress
