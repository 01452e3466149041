// The signing host signing silently in short lives: start, log in, sign a few
// digests, exit. The host keeps the device (and its lock) from its first
// request until it ends, so a long-lived host would shut every other process
// out for the whole test; short lives let it take turns with them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hexra::stress {

struct HostRuns {
  unsigned long runs = 0;
  unsigned long signatures = 0;
  long long longest_wait_ms = 0;      // the slowest single request, device wait included
  std::vector<std::string> failures;  // one line per failed request or bad signature
};

// Until `duration` has passed, runs the host (HEXRA_SERIAL chooses its
// device) with `signs_per_run` silent signatures of distinct digests each;
// every signature must verify with the key the login names, over an evidence
// record that carries the digest sent.
HostRuns run_host(const std::string &pin, std::chrono::milliseconds duration, int signs_per_run);

}  // namespace hexra::stress
