// hexra-sim: simulator of Hexra HSMs attached over USB HID, for tests. See
// README.md next to this file.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/numbers.h"
#include "control_client.h"
#include "features/tolk/pki.h"
#include "options.h"
#include "server.h"
#include "signals.h"

namespace {

using namespace hexra::sim;

// Goes to standard error after a usage error and to standard output for --help, so the text has to
// read well in both places.
constexpr const char *kUsage =
    "usage:\n"
    "  hexra-sim serve --dir DIR [--allow-long-serials] [--serial S | --device SPEC]...\n"
    "      SPEC: comma-separated serial=S, name=N, noserial, vid=0xVVVV, pid=0xPPPP,\n"
    "            tolk=M.m.p, proto=M.m, policies=N, flags=N, dev, uvmax=MS, upmax=MS, button=MS\n"
    "      --button-timeout-ms MS: how long every device waits for the button\n"
    "      --usb-timing none|full-speed, --device-time CMD=DURATION: device pacing\n"
    "      --tcp-port PORT: devices also over TCP on 127.0.0.1 (0: any free port)\n"
    "  hexra-sim wait --dir DIR [--tcp] [--timeout SECONDS]\n"
    "  hexra-sim ctl --dir DIR [--tcp] COMMAND [ARGS...]   (ctl --dir DIR help lists commands)\n"
    "  hexra-sim provision --dir DIR --serial S    (demo PKI in DIR/pki for device S)\n";

// What `hexra-sim --help` adds to the synopsis above.
constexpr const char *kHelpTail =
    "\n"
    "Plays Hexra HSMs for tests: 'serve' runs the simulator, the other commands talk\n"
    "to one that runs on DIR. 'hexra-sim COMMAND --help' describes one command;\n"
    "sim/README.md has the details.\n"
    "\n"
    "Exit codes: 0 success, 1 runtime failure (ctl: an error reply; wait: no answer\n"
    "in time), 2 usage error (ctl: also no simulator answering).\n";

// The limits quoted here (12 and 64 characters, 600000 ms) repeat constants of options.h. Nothing
// ties the two together at build time, so a change there needs one here.
constexpr const char *kServeHelp =
    "usage: hexra-sim serve --dir DIR [--allow-long-serials] [--button-timeout-ms MS]\n"
    "                       [--usb-timing MODE] [--device-time CMD=DURATION]...\n"
    "                       [--tcp-port PORT]\n"
    "                       [--serial S | --device ITEMS]...\n"
    "\n"
    "Plays one device per --serial or --device, enumerated in command-line order,\n"
    "until SIGTERM, SIGINT or the control command quit. Prints \"hexra-sim: ready\"\n"
    "on standard output once every device listens; diagnostics go to standard error.\n"
    "\n"
    "  --dir DIR               sockets, info files and device state (created when\n"
    "                          missing)\n"
    "  --serial S              a device with USB serial S and the default id pair\n"
    "                          (the first pair of the build's HEXRA_USB_IDS)\n"
    "  --device ITEMS          a device from comma-separated items: serial=S, name=N,\n"
    "                          noserial (needs name=N), vid=0xVVVV, pid=0xPPPP,\n"
    "                          tolk=M.m.p, proto=M.m, policies=N, flags=N, dev,\n"
    "                          uvmax=MS, upmax=MS, button=MS\n"
    "  --allow-long-serials    serials of up to 64 characters instead of 12\n"
    "  --button-timeout-ms MS  how long every device waits for the button (default\n"
    "                          30000, at most 600000); wins over button= items\n"
    "  --usb-timing MODE       none (default: reports pass at once) or full-speed\n"
    "                          (one 64-byte report per direction per 1 ms frame)\n"
    "  --device-time CMD=DURATION\n"
    "                          time every device spends on CMD before its reply\n"
    "                          (repeatable; DURATION like 15ms, 500us, 1s). CMD: sign,\n"
    "                          login, key-agreement, tolk-info, tolk, maintenance,\n"
    "                          keys, hash, cmac, kdf, block, drbg, pubkey, chacha,\n"
    "                          device-info, p11-login, p11-sign, p11-verify,\n"
    "                          p11-digest, or codes 0xFF (a feature) or 0xFF:0xSS\n"
    "  --tcp-port PORT         devices also reachable over TCP on 127.0.0.1 (for\n"
    "                          Windows programs under wine); 0 lets the system\n"
    "                          pick; the port is written to DIR/tcp-port. The\n"
    "                          control interface then listens on a second port the\n"
    "                          system picks, written to DIR/control-tcp-port\n"
    "  --help, -h              this text\n"
    "\n"
    "Exit codes: 0 after a stop, 1 runtime error (another simulator serves DIR, a\n"
    "socket cannot be bound, ...), 2 usage error.\n";

// The default of 10 and the maximum of 3600 seconds are literals in wait(); keep them in step with
// this text.
constexpr const char *kWaitHelp =
    "usage: hexra-sim wait --dir DIR [--tcp] [--timeout SECONDS]\n"
    "\n"
    "Polls the control socket of the simulator on DIR until it answers.\n"
    "\n"
    "  --dir DIR            the simulator's directory\n"
    "  --tcp                over TCP, to the port in DIR/control-tcp-port\n"
    "  --timeout SECONDS    whole seconds to wait (default 10, at most 3600)\n"
    "  --help, -h           this text\n"
    "\n"
    "Exit codes: 0 the simulator answered, 1 the timeout passed first, 2 usage error.\n";

constexpr const char *kCtlHelp =
    "usage: hexra-sim ctl --dir DIR [--tcp] COMMAND [ARGS...]\n"
    "\n"
    "Sends one control command to the simulator on DIR and prints its output on\n"
    "standard output. 'hexra-sim ctl --dir DIR help' lists the commands: list,\n"
    "unplug, replug, delay, fail, fail-after, refuse-after, short, garbage, drop,\n"
    "script, stats, press, advance, info, ping, quit.\n"
    "\n"
    "  --dir DIR            the simulator's directory\n"
    "  --tcp                over TCP, to the port in DIR/control-tcp-port (a simulator\n"
    "                       serving with --tcp-port)\n"
    "  --help, -h           this text\n"
    "\n"
    "Exit codes: 0 ok, 1 an error reply (the message goes to standard error), 2 usage\n"
    "error or no simulator answering.\n";

constexpr const char *kProvisionHelp =
    "usage: hexra-sim provision --dir DIR --serial S\n"
    "\n"
    "Creates a demo PKI in DIR/pki: a root, an intermediate and an issuing CA (made\n"
    "once per DIR) and a device certificate over the DIK of device S, whose DIK is\n"
    "created in DIR/state when it has none yet. Prints the device certificate's path.\n"
    "\n"
    "  --dir DIR            the simulator's directory\n"
    "  --serial S           the device's USB serial (or name)\n"
    "  --help, -h           this text\n"
    "\n"
    "Exit codes: 0 done, 1 failure, 2 usage error.\n";

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// `hexra-sim COMMAND --help`: the command's help on stdout.
bool command_help(std::span<const std::string_view> args, const char *text) {
  // Only the first argument counts: `serve --help` prints the help, while in `serve --dir D
  // --help` the option parser sees --help and rejects it as unknown.
  if (args.empty() || !is_help(args[0])) {
    return false;
  }
  std::fputs(text, stdout);
  return true;
}

// Returns the exit code 2, so callers can report an error and leave in one statement. An empty
// message prints the synopsis alone.
int usage(const std::string &message) {
  if (!message.empty()) {
    std::fprintf(stderr, "hexra-sim: %s\n", message.c_str());
  }
  std::fputs(kUsage, stderr);
  return 2;
}

int serve(std::span<const std::string_view> args) {
  if (command_help(args, kServeHelp)) {
    return 0;
  }
  ServeOptions options;
  // Parsing has its own try block because UsageError is also a std::exception: inside the block
  // below it would end in exit code 1 without the synopsis, instead of 2 with it.
  try {
    options = parse_serve_options(args, HEXRA_SIM_DEFAULT_VID, HEXRA_SIM_DEFAULT_PID);
  } catch (const UsageError &error) {
    return usage(error.what());
  }
  try {
    // Comes before the ready line, so that a parent process that answers that line with SIGTERM
    // finds the signal setup already done.
    install_stop_signals();
    Server server(options.dir, options.devices, options.tcp_port);
    server.start();
    std::fputs("hexra-sim: ready\n", stdout);
    // Standard output is usually fully buffered when it is a pipe. Without the flush, a test
    // waiting for the ready line could hang while run() keeps the process busy.
    std::fflush(stdout);
    server.run();
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "hexra-sim: %s\n", error.what());
    return 1;
  }
}

// --dir DIR first, then what the sub-command takes.
int with_dir(std::span<const std::string_view> args, std::string &dir) {
  // Returns 0 with dir filled in, or the exit code from usage(). The arguments are not consumed:
  // callers skip the two words themselves or count their indexes from --dir.
  if (args.size() < 2 || args[0] != "--dir" || args[1].empty()) {
    return usage("--dir DIR must come first");
  }
  dir = std::string(args[1]);
  return 0;
}

// An optional --tcp at the front of args: the control path it asks for.
ControlPath take_control_path(std::span<const std::string_view> &args) {
  // The flag is recognised only at the front, and args is shortened in the caller only when it is
  // there. For ctl, a --tcp after the command word therefore stays an argument of that command.
  if (args.empty() || args[0] != "--tcp") {
    return ControlPath::Unix;
  }
  args = args.subspan(1);
  return ControlPath::Tcp;
}

int wait(std::span<const std::string_view> args) {
  if (command_help(args, kWaitHelp)) {
    return 0;
  }
  std::string dir;
  // Any nonzero result is the usage error's exit code, already reported, so it is passed on as it
  // is.
  if (int rc = with_dir(args, dir)) {
    return rc;
  }
  double timeout = 10;
  // Valid because with_dir has just made sure of at least two elements; subspan past the end would
  // be undefined behaviour.
  args = args.subspan(2);
  const ControlPath path = take_control_path(args);
  // What is left must be exactly --timeout and its value, or nothing. `--tcp --timeout 5` passes,
  // but `--timeout 5 --tcp` leaves three words and is a usage error.
  if (args.size() == 2 && args[0] == "--timeout") {
    // The maximum is part of the parse, so 3601 is refused as a bad value and not cut down to
    // 3600.
    auto seconds = parse_unsigned(args[1], 3600);
    if (!seconds) {
      return usage("bad --timeout");
    }
    timeout = static_cast<double>(*seconds);
  } else if (!args.empty()) {
    return usage("wait takes --dir DIR [--tcp] [--timeout SECONDS]");
  }
  return run_wait(dir, timeout, path);
}

int ctl(std::span<const std::string_view> args) {
  if (command_help(args, kCtlHelp)) {
    return 0;
  }
  std::string dir;
  if (int rc = with_dir(args, dir)) {
    return rc;
  }
  args = args.subspan(2);
  const ControlPath path = take_control_path(args);
  // Checked after --tcp is taken off, so `ctl --dir D --tcp` alone also counts as lacking a
  // command.
  if (args.empty()) {
    return usage("ctl needs a command");
  }
  // All remaining words are handed on unchanged; command names and their arguments are not checked
  // here.
  std::vector<std::string> words(args.begin(), args.end());
  return run_ctl(dir, words, path);
}

int provision(std::span<const std::string_view> args) {
  if (command_help(args, kProvisionHelp)) {
    return 0;
  }
  std::string dir;
  if (int rc = with_dir(args, dir)) {
    return rc;
  }
  // The indexes still count from --dir, as nothing was cut off: 0 and 1 are --dir DIR, 2 and 3 are
  // --serial S. The exact count of four also turns away trailing words.
  if (args.size() != 4 || args[2] != "--serial" || args[3].empty()) {
    return usage("provision takes --dir DIR --serial S");
  }
  try {
    std::string path = hexra::sim::tolk::provision_demo_pki(dir, std::string(args[3]));
    // Standard output carries nothing but the path, so a script can capture it; errors go to
    // standard error.
    std::printf("%s\n", path.c_str());
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "hexra-sim: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Leaves out the program name. The views point into argv, which lives as long as the process, so
  // they can be passed down without copies.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    return usage("");
  }
  std::string_view command = args[0];
  // args has at least one element here, so the subspan is valid; it is empty when the command
  // stands alone. It refers to the storage of args, which must not change while a command runs.
  std::span<const std::string_view> rest = std::span(args).subspan(1);
  if (command == "serve") {
    return serve(rest);
  }
  if (command == "wait") {
    return wait(rest);
  }
  if (command == "ctl") {
    return ctl(rest);
  }
  if (command == "provision") {
    return provision(rest);
  }
  // Help that was asked for goes to standard output with exit code 0, unlike the bare call above,
  // which prints the synopsis to standard error and returns 2.
  if (is_help(command) || command == "help") {
    std::fputs(kUsage, stdout);
    std::fputs(kHelpTail, stdout);
    return 0;
  }
  return usage("unknown command '" + std::string(command) + "'");
}
