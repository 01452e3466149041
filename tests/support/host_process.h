// The signing host run as a browser runs it: framed JSON over pipes, the log
// collected from its standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace hexra::test {

class HostProcess {
 public:
  // `env` is added to this process's environment for the host. `command`
  // starts the host (default: this build's tolk_ostrel_host; the Windows
  // tests give wine and the .exe).
  explicit HostProcess(const EnvAdditions &env = {}, std::vector<std::string> command = {});
  ~HostProcess();
  HostProcess(const HostProcess &) = delete;
  HostProcess &operator=(const HostProcess &) = delete;

  // Sends one request and waits for its reply (fails the test on timeout).
  nlohmann::ordered_json request(const nlohmann::ordered_json &req,
                                 std::chrono::seconds timeout = std::chrono::seconds(60));
  // Sends without waiting; pair with reply().
  void send(const nlohmann::ordered_json &req);
  // Sends `body` as one message exactly as given (its length, then its bytes).
  void send_raw(const std::string &body);
  std::optional<nlohmann::ordered_json> reply(std::chrono::seconds timeout);
  // Closes standard input and returns the exit status.
  int finish();
  // Everything the host logged so far.
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string log_path_;
};

}  // namespace hexra::test
