// A PKCS#11 application's memory after C_Login through the module returned:
// the PIN, as text or hash, is nowhere (not in the shared frame buffer, freed
// memory or stack leftovers of the module and the HID link below it).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "pin_traces.h"
#include "sim_fixture.h"

namespace hexra::secrets_test {
namespace {

const std::string kApp = HEXRA_BUILD_DIR "/tests/secrets/p11_login_stop";

// Starts `argv` with `input` on its standard input (closed after it).
pid_t start_with_input(const std::vector<std::string> &argv, const test::EnvAdditions &env,
                       const std::string &input) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = test::spawn_process(argv, env, fds[0], -1, -1);
  ::close(fds[0]);
  const bool written =
      ::write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(fds[1]);
  if (!written) throw std::runtime_error("write");
  return pid;
}

TEST(P11Core, LoginLeavesNoPinInTheApplication) {
  if (sanitized_build()) {
    GTEST_SKIP() << "core images of AddressSanitizer processes are too large to search";
  }
  const std::string serial = test::unique_serial("SP");
  test::Simulator sim({"--serial", serial});
  const test::EnvAdditions env{{"HEXRA_SERIAL", serial}};
  // Long enough to reach past the reply that overwrites the start of the
  // request's PIN field in the frame buffer.
  const std::string so_pin = random_pin(), pin = random_pin(100);
  const test::ProcessResult setup =
      test::run_process({kApp, "setup"}, env, so_pin + "\n" + pin + "\n");
  ASSERT_EQ(setup.exit_code, 0) << setup.err;

  test::EnvAdditions login_env = env;
  login_env.insert(kKeepFreed.begin(), kKeepFreed.end());
  const pid_t app = start_with_input({kApp, "login"}, login_env, pin + "\n");
  struct KillIfLeft {  // a stopped child would ignore the SIGTERM it gets at the end
    pid_t pid;
    bool reaped = false;
    ~KillIfLeft() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{app};
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, WUNTRACED), app);
  guard.reaped = !WIFSTOPPED(status);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the login failed, exit " << test::exit_code_of(status);

  const CoreImage core = CoreImage::of_process(app);
  expect_pin_traces(core, pin, "the PIN after C_Login");
  expect_pin_traces(core, so_pin, "the SO PIN");

  ::kill(app, SIGCONT);
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  guard.reaped = true;
  EXPECT_EQ(test::exit_code_of(status), 0);
}

}  // namespace
}  // namespace hexra::secrets_test
