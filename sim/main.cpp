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

constexpr const char *kUsage =
    "usage:\n"
    "  hexra-sim serve --dir DIR [--allow-long-serials] [--serial S | --device SPEC]...\n"
    "      SPEC: comma-separated serial=S, name=N, noserial, vid=0xVVVV, pid=0xPPPP,\n"
    "            tolk=M.m.p, proto=M.m, policies=N, flags=N, dev, uvmax=MS, upmax=MS, button=MS\n"
    "      --button-timeout-ms MS: how long every device waits for the button\n"
    "  hexra-sim wait --dir DIR [--timeout SECONDS]\n"
    "  hexra-sim ctl --dir DIR COMMAND [ARGS...]   (ctl --dir DIR help lists commands)\n"
    "  hexra-sim provision --dir DIR --serial S    (demo PKI in DIR/pki for device S)\n";

int usage(const std::string &message) {
  if (!message.empty()) {
    std::fprintf(stderr, "hexra-sim: %s\n", message.c_str());
  }
  std::fputs(kUsage, stderr);
  return 2;
}

int serve(std::span<const std::string_view> args) {
  ServeOptions options;
  try {
    options = parseServeOptions(args, HEXRA_SIM_DEFAULT_VID, HEXRA_SIM_DEFAULT_PID);
  } catch (const UsageError &error) {
    return usage(error.what());
  }
  try {
    installStopSignals();
    Server server(options.dir, options.devices);
    server.start();
    std::fputs("hexra-sim: ready\n", stdout);
    std::fflush(stdout);
    server.run();
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "hexra-sim: %s\n", error.what());
    return 1;
  }
}

// --dir DIR first, then what the sub-command takes.
int withDir(std::span<const std::string_view> args, std::string &dir) {
  if (args.size() < 2 || args[0] != "--dir" || args[1].empty()) {
    return usage("--dir DIR must come first");
  }
  dir = std::string(args[1]);
  return 0;
}

int wait(std::span<const std::string_view> args) {
  std::string dir;
  if (int rc = withDir(args, dir)) {
    return rc;
  }
  double timeout = 10;
  args = args.subspan(2);
  if (args.size() == 2 && args[0] == "--timeout") {
    auto seconds = parseUnsigned(args[1], 3600);
    if (!seconds) {
      return usage("bad --timeout");
    }
    timeout = static_cast<double>(*seconds);
  } else if (!args.empty()) {
    return usage("wait takes --dir DIR [--timeout SECONDS]");
  }
  return runWait(dir, timeout);
}

int ctl(std::span<const std::string_view> args) {
  std::string dir;
  if (int rc = withDir(args, dir)) {
    return rc;
  }
  if (args.size() < 3) {
    return usage("ctl needs a command");
  }
  std::vector<std::string> words(args.begin() + 2, args.end());
  return runCtl(dir, words);
}

int provision(std::span<const std::string_view> args) {
  std::string dir;
  if (int rc = withDir(args, dir)) {
    return rc;
  }
  if (args.size() != 4 || args[2] != "--serial" || args[3].empty()) {
    return usage("provision takes --dir DIR --serial S");
  }
  try {
    std::string path = hexra::sim::tolk::provisionDemoPki(dir, std::string(args[3]));
    std::printf("%s\n", path.c_str());
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "hexra-sim: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    return usage("");
  }
  std::string_view command = args[0];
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
  if (command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage("unknown command '" + std::string(command) + "'");
}
