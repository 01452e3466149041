// Every program of the build answers --help and -h with its usage on standard
// output and exit status 0; the signing host still ignores whatever else a
// browser passes it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using hexra::test::ProcessResult;

const std::string kHost = HEXRA_BUILD_DIR "/host/tolk_ostrel_host";

struct HelpCase {
  std::string program;             // below the build directory
  std::vector<std::string> args;   // --help or -h among them
  std::vector<std::string> names;  // what the usage must name
};

std::string describe(const std::vector<std::string> &argv, const ProcessResult &r) {
  std::string line;
  for (const std::string &a : argv) line += a + " ";
  return line + "\nexit " + std::to_string(r.exit_code) + "\nout: " + r.out + "\nerr: " + r.err;
}

bool mentions_exit_codes(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("exit codes") != std::string::npos;
}

TEST(ProgramHelp, UsageOnStandardOutputAndExitZero) {
  const std::vector<HelpCase> cases = {
      {"host/tolk_ostrel_host", {"--help"}, {"tolk_ostrel_host", "HEXRA_LIB_DIR"}},
      {"host/tolk_ostrel_host", {"-h"}, {"tolk_ostrel_host"}},
      {"sim/hexra-sim",
       {"--help"},
       {"hexra-sim serve", "hexra-sim wait", "hexra-sim ctl", "hexra-sim provision"}},
      {"sim/hexra-sim", {"-h"}, {"hexra-sim serve"}},
      {"sim/hexra-sim",
       {"serve", "--help"},
       {"hexra-sim serve", "--device", "--button-timeout-ms"}},
      {"sim/hexra-sim", {"wait", "-h"}, {"hexra-sim wait", "--timeout"}},
      {"sim/hexra-sim", {"ctl", "--help"}, {"hexra-sim ctl", "unplug"}},
      {"sim/hexra-sim", {"provision", "--help"}, {"hexra-sim provision", "--serial"}},
      {"tools/hexra-link", {"--help"}, {"hexra-link detect", "hexra-link exec", "hexra-link hold"}},
      {"tools/hexra-link", {"-h"}, {"hexra-link detect"}},
      {"tools/hexra-host-install", {"--help"}, {"hexra-host-install", "--extension-id"}},
      {"tools/hexra-host-install", {"-h"}, {"hexra-host-install"}},
      {"tools/hexra-host-demo", {"--help"}, {"hexra-host-demo", "--pin-file"}},
      {"tools/hexra-host-demo", {"-h"}, {"hexra-host-demo"}},
      {"tools/hexra-tolk", {"--help"}, {"hexra-tolk", "commands:"}},
      {"tools/hexra-tolk", {"-h"}, {"hexra-tolk"}},
      {"tools/hexra-p11-register", {"--help"}, {"hexra-p11-register", "--uninstall", "--print"}},
      {"tools/hexra-p11-register", {"-h"}, {"hexra-p11-register"}},
      {"tools/hexra-p11-list", {"--help"}, {"hexra-p11-list", "HEXRA_P11_PIN", "--module"}},
      {"tools/hexra-p11-list", {"-h"}, {"hexra-p11-list"}},
  };
  for (const HelpCase &c : cases) {
    std::vector<std::string> argv{HEXRA_BUILD_DIR "/" + c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // No device and no library is wanted for help.
    const ProcessResult r = hexra::test::run_process(argv, {{"HEXRA_LIB_DIR", "/nonexistent"}});
    const std::string what = describe(argv, r);
    EXPECT_EQ(r.exit_code, 0) << what;
    EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << what;
    for (const std::string &name : c.names) {
      EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << what;
    }
    EXPECT_TRUE(mentions_exit_codes(r.out)) << what;
    EXPECT_EQ(r.err, "") << what;
  }
}

// Browsers start the host with arguments of their own (Chromium: the
// extension's origin, on Windows also --parent-window; Firefox: the manifest's
// path and the extension id). The host runs its message loop whatever they
// are: here the input ends at once, an orderly stop with nothing written.
TEST(ProgramHelp, HostRunsTheMessageLoopWithBrowserArguments) {
  const std::string origin = "chrome-extension://jeafnkoaahlebobcjnpeagolbdiabbfo/";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {origin},
      {origin, "--parent-window=0"},
      {origin, "--parent-window=1234"},
      {"/home/user/.mozilla/native-messaging-hosts/com.hexra.tolk_ostrel_host.json",
       "signing@hexra.example"},
      {"--help", origin},
      {origin, "-h"},
  };
  for (const auto &args : cases) {
    std::vector<std::string> argv{kHost};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = hexra::test::run_process(argv, {{"HEXRA_LIB_DIR", "/nonexistent"}});
    const std::string what = describe(argv, r);
    EXPECT_EQ(r.exit_code, 0) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_NE(r.err.find("[timing] process start -> ready: "), std::string::npos) << what;
  }
}

}  // namespace
