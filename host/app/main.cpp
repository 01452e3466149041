// tolk_ostrel_host: the browser's native-messaging host for the signing
// extension. Reads framed JSON requests on standard input, answers each on
// standard output, logs to standard error.
#include <csignal>
#include <cstdio>
#include <chrono>
#include <unistd.h>

#include <filesystem>

#include "client/candidates.h"
#include "log.h"
#include "loop.h"
#include "signer_factory.h"
#include "startup.h"

int main() {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // A browser that goes away closes our standard output: that must end the
  // loop as a failed write, not kill the process.
#if defined(SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);
#endif

  auto &log = hexra::host::host_log();
  std::filesystem::path executable_dir = hexra::client::executable_dir();
  if (executable_dir.empty()) executable_dir = std::filesystem::current_path();
  const std::filesystem::path bundle_dir = hexra::host::resolve_bundle_dir(executable_dir);
#if defined(_WIN32)
  // On Windows the browser discards standard error: the log goes to host.log
  // in the bundle directory, written through after every line. If it cannot
  // be opened, the log stays on standard error.
  if (std::FILE *f = _wfopen((bundle_dir / "host.log").c_str(), L"a, ccs=UTF-8")) {
    log.set_sink(f);
  }
#endif
  hexra::host::default_lib_dir(bundle_dir);
  auto signer = hexra::host::make_signer();

  const std::chrono::duration<double> ready = Clock::now() - started;
  log.line("[timing] process start -> ready: " + hexra::host::seconds_3(ready.count()) + "s");
  return hexra::host::run_loop(*signer, STDIN_FILENO, STDOUT_FILENO, log);
}
