// tolk_ostrel_host: the browser's native-messaging host for the signing
// extension. Reads framed JSON requests on standard input, answers each on
// standard output, logs to standard error.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <span>

#include "client/candidates.h"
#include "log.h"
#include "loop.h"
#include "platform.h"
#include "signer_factory.h"
#include "startup.h"

namespace {

constexpr const char *kUsage =
    "usage: tolk_ostrel_host [ARGUMENTS FROM THE BROWSER...]\n"
    "       tolk_ostrel_host --help\n"
    "\n"
    "The native-messaging host of the signing extension. The browser starts it and\n"
    "talks to it over standard input and output: each message is a 4-byte length in\n"
    "native byte order followed by that many bytes of JSON. Requests: probe, login,\n"
    "sign, sign_with_presence; each gets one reply, in order. The log goes to standard\n"
    "error (on Windows to host.log in the bundle directory); the PIN never appears in\n"
    "it. What the browser passes on the command line (the extension's origin, a\n"
    "manifest path and extension id, --parent-window=N) is accepted and ignored.\n"
    "\n"
    "  --help, -h          this text (only as the one argument)\n"
    "\n"
    "Environment:\n"
    "  HEXRA_LIB_DIR       directories searched first for libhexra.so and\n"
    "                      libhexra_tolk.so, ':'-separated (default: <bundle>:<bundle>/lib)\n"
    "  HEXRA_BUNDLE_DIR    the bundle directory (default: found from the host's own\n"
    "                      directory)\n"
    "Device selection follows HEXRA_SERIAL, usb_serial.conf and USB_SERIAL_CONF.\n"
    "\n"
    "Exit codes: 0 the input ended between messages (or a null message came), 1 a\n"
    "message cut short or not valid UTF-8, JSON or a JSON object, or a reply that\n"
    "could not be written.\n";

}  // namespace

int main(int argc, char **argv) {
  // Browsers start the host with arguments of their own, which it ignores;
  // only --help (or -h) alone is an argument of the host's.
  hexra::host::binary_stdio();
  if (hexra::host::asks_for_help(
          std::span<const char *const>(argv, static_cast<std::size_t>(argc)))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
  hexra::host::log_to_bundle(log, bundle_dir);
  hexra::host::default_lib_dir(bundle_dir);
  auto signer = hexra::host::make_signer();

  const std::chrono::duration<double> ready = Clock::now() - started;
  log.line("[timing] process start -> ready: " + hexra::host::seconds_3(ready.count()) + "s");
  return hexra::host::run_loop(*signer, 0, 1, log);  // standard input, standard output
}
