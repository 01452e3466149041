// A hexra-sim process for one test: started on a fresh directory, with
// HEXRA_SIM_DIR pointing at it so hidapi calls of this process (through the
// simulated libhidapi-hidraw.so.0) see its devices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace hexra::test {

struct CtlResult {
  int exit_code = -1;
  std::string output;  // standard output followed by standard error
};

class Simulator {
 public:
  // device_args follow `serve --dir DIR`, e.g. {"--serial", "AB12"}; with
  // HEXRA_SIM_TRANSPORT=tcp set, `--tcp-port 0` is added when missing. Throws
  // std::runtime_error when the simulator does not report ready in time.
  explicit Simulator(std::vector<std::string> device_args);
  // Stops the simulator and removes its directory.
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  const std::string &dir() const { return dir_; }
  // `hexra-sim ctl --dir DIR <command words>`.
  CtlResult ctl(const std::string &command) const;

  // SIGTERM and wait; returns the exit code (0 for a clean stop). Idempotent.
  int stop();
  // Stops and starts again on the same directory (device state survives).
  void restart();

 private:
  void start();

  std::vector<std::string> args_;
  std::string dir_;
  pid_t pid_ = -1;
  int exit_code_ = 0;
};

// $HEXRA_SIM_BIN when set, else the build's simulator.
std::string simulator_binary();

// A serial of at most 12 characters that no other process running now gets:
// up to 4 characters of prefix, this process's id and a counter.
std::string unique_serial(std::string_view prefix);

}  // namespace hexra::test
