// A hexra-sim process for one test: started on a fresh directory, with
// HEXRA_SIM_DIR pointing at it so hidapi calls of this process (through the
// simulated libhidapi-hidraw.so.0, or on Windows libhidapi.dll) see its
// devices. sim_fixture.cpp holds what both platforms share; starting,
// stopping and talking to the simulator are in sim_fixture_posix.cpp and
// sim_fixture_win.cpp (a Windows program under wine, which runs the Linux
// simulator and reaches it over TCP).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hexra::test {

struct CtlResult {
  int exit_code = -1;
  std::string output;  // standard output followed by standard error
};

class Simulator {
 public:
  // device_args follow `serve --dir DIR`, e.g. {"--serial", "AB12"}; with
  // HEXRA_SIM_TRANSPORT=tcp set (always on Windows), `--tcp-port 0` is added
  // when missing. Throws std::runtime_error when the simulator does not
  // report ready in time.
  explicit Simulator(std::vector<std::string> device_args);
  // Stops the simulator and removes its directory.
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // The directory as this process names it (on Windows its wine path,
  // Z:\tmp\...).
  const std::string &dir() const { return dir_; }
  // `hexra-sim ctl --dir DIR <command words>` (on Windows: the same command,
  // exit code and output over the control interface's TCP port).
  CtlResult ctl(const std::string &command) const;

  // SIGTERM and wait; returns the exit code (0 for a clean stop). On Windows:
  // the `quit` command, then the wait until the simulator has withdrawn its
  // files; 0 when it did. Idempotent.
  int stop();
  // Stops and starts again on the same directory (device state survives).
  void restart();

 private:
  void start();
  // The words after the program's name: `serve --dir <sim_dir> ...`, with
  // `--tcp-port 0` added when tcp and missing.
  std::vector<std::string> serve_arguments(const std::string &sim_dir, bool tcp) const;

  std::vector<std::string> args_;
  std::string dir_;
  std::intptr_t process_ = -1;  // the running simulator's process id; -1 when none runs
  int exit_code_ = 0;
};

// $HEXRA_SIM_BIN when set, else the build's simulator.
std::string simulator_binary();

// A serial of at most 12 characters that no other process running now gets:
// up to 4 characters of prefix, this process's id and a counter.
std::string unique_serial(std::string_view prefix);

}  // namespace hexra::test
