// Several processes at once on one simulated HSM: four application processes
// sign through the PKCS#11 module while the signing host signs silently
// through libhexra_tolk. Every signature must verify and no call may fail
// (a busy device or a link error is CKR_DEVICE_ERROR for the module and an
// error reply for the host).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "child_process.h"
#include "host_process.h"
#include "loop.h"
#include "p256_key.h"
#include "provision.h"
#include "sim_fixture.h"

namespace hexra::test {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char *kTolkPin = "246810";
constexpr int kWorkers = 4;
constexpr int kSeconds = 4;
const std::string kWorker = HEXRA_BUILD_DIR "/tests/apps/p11_sign_worker";
const std::string kModule = HEXRA_BUILD_DIR "/hexra/src/libhexra.so";

Bytes b64(const Json &v) { return *hexra::host::base64_decode(v.get<std::string>()); }

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Worker {
  pid_t pid = -1;
  std::string out, err;
};

// When a worker signed: its first and last signature (wall clock, ms).
struct Window {
  long long first = 0, last = 0;
};

class ConcurrentSigning : public ::testing::Test {
 protected:
  ConcurrentSigning() : serial_(unique_serial("CS")), sim_({"--serial", serial_}) {}

  // The TOLK side as the end-to-end tests have it, then the PKCS#11 token
  // with the key pair k1; HEXRA_SERIAL stays set for the host.
  void SetUp() override {
    provision_device(sim_.dir(), serial_, kTolkPin);
    const ProcessResult made = run_process({kWorker, kModule, "setup", "k1"}, env_);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    setenv("HEXRA_SERIAL", serial_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HEXRA_SERIAL");
    ::unlink(("/tmp/hexra-" + serial_ + ".lock").c_str());
  }

  std::vector<Worker> start_workers(int n, int seconds) {
    std::vector<Worker> workers(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Worker &w = workers[static_cast<std::size_t>(i)];
      w.out = sim_.dir() + "/worker" + std::to_string(i) + ".out";
      w.err = sim_.dir() + "/worker" + std::to_string(i) + ".err";
      const int out = ::open(w.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = ::open(w.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      w.pid = spawn_process({kWorker, kModule, "sign", "k1", std::to_string(seconds)}, env_, -1,
                            out, err);
      ::close(out);
      ::close(err);
    }
    return workers;
  }

  // Waits for every worker; each must have succeeded (every call, every
  // signature verified). Prints each one's throughput.
  std::vector<Window> finish_workers(const std::vector<Worker> &workers) {
    std::vector<Window> windows;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      int status = 0;
      EXPECT_EQ(waitpid(workers[i].pid, &status, 0), workers[i].pid);
      const std::string out = read_text(workers[i].out);
      EXPECT_EQ(exit_code_of(status), 0)
          << "process " << i << ": " << read_text(workers[i].err) << out;
      std::printf("PKCS#11 process %zu: %s", i, out.c_str());
      Window w;
      EXPECT_EQ(
          std::sscanf(out.c_str(), "%*s %*s %*s %*s first_ms=%lld last_ms=%lld", &w.first, &w.last),
          2)
          << out;
      windows.push_back(w);
    }
    return windows;
  }

  std::string serial_;
  Simulator sim_;
  const EnvAdditions env_{
      {"HEXRA_SERIAL", serial_}, {"HEXRA_P11_PIN", "123456"}, {"HEXRA_P11_SO_PIN", "12345678"}};
};

bool overlap(const Window &a, const Window &b) { return a.first < b.last && b.first < a.last; }

TEST_F(ConcurrentSigning, FourModuleProcessesAndTheSigningHostOnOneDevice) {
  HostProcess host;
  const Json login = host.request({{"op", "login"}, {"pin", kTolkPin}});
  ASSERT_EQ(login["ok"], true) << login.dump() << host.log();
  const Bytes host_key = b64(login["public_key_raw_base64"]);

  const std::vector<Worker> workers = start_workers(kWorkers, kSeconds);

  // The host signs silently for the same seconds.
  unsigned long host_signs = 0, host_failures = 0;
  const auto start = Clock::now();
  Window host_window{wall_ms(), 0};
  while (Clock::now() - start < std::chrono::seconds(kSeconds)) {
    const Bytes digest(32, static_cast<std::uint8_t>(host_signs));
    const Json r = host.request(
        {{"op", "sign"}, {"digest_sha256_base64", hexra::host::base64_encode(digest)}});
    if (r["ok"] != true) {
      ADD_FAILURE() << "host sign " << host_signs + 1 << ": " << r.dump();
      if (++host_failures > 3) break;
      continue;
    }
    EXPECT_TRUE(
        verifies_raw_sha256(host_key, b64(r["evidence_base64"]), b64(r["signature_base64"])))
        << "host signature " << host_signs + 1;
    ++host_signs;
  }
  const double host_took = std::chrono::duration<double>(Clock::now() - start).count();
  host_window.last = wall_ms();
  EXPECT_EQ(host.finish(), 0);
  std::printf("signing host: signatures=%lu seconds=%.2f per_second=%.1f\n", host_signs, host_took,
              static_cast<double>(host_signs) / host_took);
  EXPECT_GT(host_signs, 0u);

  // Every process signed and every signature verified (finish_workers). The
  // device lock is not fair (a waiting process polls it every 50 ms while the
  // others take it again at once), so a process may wait seconds for its
  // turn: longest_wait_ms shows it. The host keeps the device while its
  // requests follow each other, so the module's processes mostly sign after
  // it.
  const std::vector<Window> windows = finish_workers(workers);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    std::printf("PKCS#11 process %zu signed %s the host\n", i,
                overlap(windows[i], host_window) ? "at the same time as" : "after");
  }
}

// The host lets the device go once it is idle, so a PKCS#11 application that
// starts while the host is logged in waits at most that long.
TEST_F(ConcurrentSigning, ModuleSignsWhileTheSigningHostIsLoggedIn) {
  HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", kTolkPin}})["ok"], true) << host.log();
  const ProcessResult r =
      run_process({kWorker, kModule, "sign", "k1", "1"}, env_, {}, std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out) << "the module waited for the host's device lock";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(host.finish(), 0);
}

// With the host logged in and idle past its release time, PKCS#11 programs
// that never asked for the host's key run at once, and the host's next silent
// sign needs no PIN.
TEST_F(ConcurrentSigning, ProgramsUseTheDeviceWhileTheHostIdles) {
  HostProcess host;
  const Json login = host.request({{"op", "login"}, {"pin", kTolkPin}});
  ASSERT_EQ(login["ok"], true) << login.dump() << host.log();
  const Bytes host_key = b64(login["public_key_raw_base64"]);
  const Json digest = hexra::host::base64_encode(Bytes(32, 0x5A));
  ASSERT_EQ(host.request({{"op", "sign"}, {"digest_sha256_base64", digest}})["ok"], true);
  std::this_thread::sleep_for(hexra::host::kReleaseAfter + std::chrono::milliseconds(500));

  // In the sanitizer build the module needs the sanitizer runtimes first in
  // the programs that are not instrumented; GnuTLS's p11tool then hangs in
  // C_Initialize before the module runs (see p11_env.sh), so it is left out.
  const std::string preload = HEXRA_SANITIZER_PRELOAD;
  EnvAdditions tool_env = env_;
  if (!preload.empty()) {
    tool_env["LD_PRELOAD"] = preload;
    tool_env["ASAN_OPTIONS"] = "detect_leaks=0:intercept_tls_get_addr=0";
  }
  struct Program {
    std::vector<std::string> argv;
    const EnvAdditions &env;
  };
  std::vector<Program> programs = {{{"pkcs11-tool", "--module", kModule, "--list-slots"}, tool_env},
                                   {{kWorker, kModule, "sign", "k1", "1"}, env_}};
  if (preload.empty()) {
    programs.push_back({{"p11tool", "--provider", kModule, "--list-tokens"}, tool_env});
  } else {
    std::printf("p11tool left out: it cannot run with the sanitizer runtimes preloaded\n");
  }
  for (const Program &p : programs) {
    const ProcessResult r = run_process(p.argv, p.env, {}, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out) << p.argv[0] << " waited for the host's device lock";
    EXPECT_EQ(r.exit_code, 0) << p.argv[0] << ": " << r.err;
  }

  const Json r = host.request({{"op", "sign"}, {"digest_sha256_base64", digest}});
  ASSERT_EQ(r["ok"], true) << r.dump() << host.log();
  EXPECT_TRUE(verifies_raw_sha256(host_key, b64(r["evidence_base64"]), b64(r["signature_base64"])));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace hexra::test
