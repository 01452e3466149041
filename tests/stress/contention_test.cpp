// Many processes on simulated devices at once: one-shot echoes, PKCS#11
// signatures, the signing host's silent signatures and engine-client SHA-256
// streams. Every reply must belong to its request (each worker checks the
// contents), nobody may wait for a device as long as the device lock's limit,
// only one process at a time may have a device open, and every frame the
// clients sent must have been answered, well-formed, by the simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_runs.h"
#include "provision.h"
#include "sim_fixture.h"
#include "sim_traffic.h"
#include "worker_pool.h"

namespace hexra::stress {
namespace {

using namespace std::chrono_literals;

constexpr const char *kTolkPin = "246810";
// How long the processes work: 4 s, or HEXRA_STRESS_SECONDS for a longer run
// by hand.
std::chrono::seconds window() {
  const char *text = std::getenv("HEXRA_STRESS_SECONDS");
  const long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? std::chrono::seconds(n) : 4s;
}
// The device lock gives up (E_BUSY) after 1,000 pauses of 50 ms.
constexpr long long kLockLimitMs = 50'000;

const std::string kEcho = HEXRA_BUILD_DIR "/tests/stress/echo_worker";
const std::string kDigest = HEXRA_BUILD_DIR "/tests/stress/digest_worker";
const std::string kSigner = HEXRA_BUILD_DIR "/tests/apps/p11_sign_worker";
const std::string kModule = HEXRA_BUILD_DIR "/hexra/src/libhexra.so";
const test::EnvAdditions kP11Pins{{"HEXRA_P11_PIN", "123456"}, {"HEXRA_P11_SO_PIN", "12345678"}};

std::string seconds_arg() { return std::to_string(window().count()); }

void print_summary(const WorkerResult &w) {
  std::printf("%-14s %-12s ops=%-6lu longest_wait_ms=%lld\n", w.name.c_str(), w.serial.c_str(),
              w.ops, w.longest_wait_ms);
}

// Every worker succeeded (its own content checks included), did some work and
// never waited as long as the lock's limit.
void expect_all_good(const std::vector<WorkerResult> &workers) {
  for (const WorkerResult &w : workers) {
    print_summary(w);
    EXPECT_EQ(w.exit_code, 0) << w.name << " on " << w.serial << ": " << w.err << w.out;
    EXPECT_GT(w.ops, 0u) << w.name;
    EXPECT_GE(w.longest_wait_ms, 0) << w.name << " printed no wait: " << w.out;
    EXPECT_LT(w.longest_wait_ms, kLockLimitMs) << w.name;
  }
}

class Contention : public ::testing::Test {
 protected:
  explicit Contention(std::vector<std::string> serials)
      : serials_(std::move(serials)), sim_(serve_args(serials_)), pool_(sim_.dir()) {}

  static std::vector<std::string> serve_args(const std::vector<std::string> &serials) {
    std::vector<std::string> args;
    for (const std::string &s : serials) args.insert(args.end(), {"--serial", s});
    return args;
  }

  // The PKCS#11 token with the signing key k1 on `serial`.
  void make_token(const std::string &serial) {
    test::EnvAdditions env = kP11Pins;
    env["HEXRA_SERIAL"] = serial;
    const test::ProcessResult made = test::run_process({kSigner, kModule, "setup", "k1"}, env);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // From here on every closed hidapi handle reports its traffic; the
  // simulator's counters so far are the baseline.
  void start_counting() {
    tally_ = sim_.dir() + "/tally";
    setenv("HEXRA_SIM_TALLY", tally_.c_str(), 1);
    for (const std::string &s : serials_) baseline_.push_back(device_stats(sim_, s));
  }

  // Every frame the clients sent reached the simulator whole and was answered
  // with as many reports as the clients saw announced.
  void expect_traffic_accounted() {
    for (std::size_t i = 0; i < serials_.size(); ++i) {
      const Traffic device = device_stats(sim_, serials_[i]) - baseline_[i];
      const Traffic clients = client_tally(tally_, serials_[i]);
      std::printf("%s simulator: %s\n%s clients:   %s\n", serials_[i].c_str(),
                  describe(device).c_str(), serials_[i].c_str(), describe(clients).c_str());
      EXPECT_GT(device.frames, 0u);
      EXPECT_EQ(device, clients) << serials_[i];
    }
  }

  // A process opens the device only while it holds the device's lock, so no
  // two handles of one device were ever open at the same time.
  void expect_one_holder_at_a_time() {
    for (const std::string &serial : serials_) {
      const std::vector<OpenSpan> spans = open_spans(tally_, serial);
      EXPECT_FALSE(spans.empty()) << serial;
      std::size_t overlaps = 0;
      std::string first;
      for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].open_ns >= spans[i - 1].close_ns) continue;
        if (overlaps++ == 0) {
          first = "process " + std::to_string(spans[i].pid) + " opened the device while process " +
                  std::to_string(spans[i - 1].pid) + " had it";
        }
      }
      EXPECT_EQ(overlaps, 0u) << serial << " (" << spans.size() << " opens): " << first;
    }
  }

  void TearDown() override {
    unsetenv("HEXRA_SIM_TALLY");
    unsetenv("HEXRA_SERIAL");
    for (const std::string &s : serials_) ::unlink(("/tmp/hexra-" + s + ".lock").c_str());
  }

  std::vector<std::string> serials_;
  test::Simulator sim_;
  WorkerPool pool_;
  std::string tally_;
  std::vector<Traffic> baseline_;
};

class ContentionOnOneDevice : public Contention {
 protected:
  ContentionOnOneDevice() : Contention({test::unique_serial("ST")}) {}
};

TEST_F(ContentionOnOneDevice, EveryProcessGetsItsOwnRepliesAndNobodyWaitsOutTheLock) {
  const std::string &serial = serials_[0];
  test::provision_device(sim_.dir(), serial, kTolkPin);
  make_token(serial);
  start_counting();

  for (int i = 0; i < 8; ++i) pool_.start("echo", serial, {kEcho, seconds_arg()});
  pool_.start("pkcs11-sign", serial, {kSigner, kModule, "sign", "k1", seconds_arg()}, kP11Pins);
  pool_.start("sha256-stream", serial, {kDigest, seconds_arg()});
  setenv("HEXRA_SERIAL", serial.c_str(), 1);
  const HostRuns host = run_host(kTolkPin, window(), 3);

  expect_all_good(pool_.finish());
  std::printf("%-14s %-12s ops=%-6lu longest_wait_ms=%lld runs=%lu\n", "signing-host",
              serial.c_str(), host.signatures, host.longest_wait_ms, host.runs);
  for (const std::string &f : host.failures) ADD_FAILURE() << "signing host: " << f;
  EXPECT_GT(host.signatures, 0u);
  EXPECT_LT(host.longest_wait_ms, kLockLimitMs);
  expect_traffic_accounted();
  expect_one_holder_at_a_time();
}

class ContentionOnTwoDevices : public Contention {
 protected:
  ContentionOnTwoDevices() : Contention({test::unique_serial("SA"), test::unique_serial("SB")}) {}
};

// Device A answers every frame two seconds late, so whoever has A keeps A's
// lock that long and A's processes queue behind each other. B's
// processes rest a little between operations (so that they do not starve each
// other at B's lock, which is not fair) and must keep their own pace.
TEST_F(ContentionOnTwoDevices, ASlowDeviceHoldsUpOnlyItsOwnProcesses) {
  const std::string &a = serials_[0], &b = serials_[1];
  constexpr long long kDelayMs = 2000;
  const std::string rest_ms = "20";
  make_token(b);
  ASSERT_EQ(sim_.ctl("delay " + a + " " + std::to_string(kDelayMs)).exit_code, 0);
  start_counting();

  for (int i = 0; i < 3; ++i) pool_.start("echo", a, {kEcho, seconds_arg()});
  for (int i = 0; i < 2; ++i) pool_.start("echo", b, {kEcho, seconds_arg(), rest_ms});
  pool_.start("sha256-stream", b, {kDigest, seconds_arg(), rest_ms});
  pool_.start("pkcs11-sign", b, {kSigner, kModule, "sign", "k1", seconds_arg(), rest_ms}, kP11Pins);
  const std::vector<WorkerResult> workers = pool_.finish();

  expect_all_good(workers);
  long long longest_on_a = 0;
  unsigned long most_ops_on_a = 0;
  for (const WorkerResult &w : workers) {
    if (w.serial != a) continue;
    longest_on_a = std::max(longest_on_a, w.longest_wait_ms);
    most_ops_on_a = std::max(most_ops_on_a, w.ops);
  }
  // One slow frame takes kDelayMs; twice that means a process queued behind another.
  EXPECT_GE(longest_on_a, 2 * kDelayMs) << "A's processes never waited for each other";
  for (const WorkerResult &w : workers) {
    if (w.serial != b) continue;
    EXPECT_LT(w.longest_wait_ms, kDelayMs) << w.name << " on B waited as long as A's frames take";
    EXPECT_GE(w.ops, 4 * most_ops_on_a) << w.name << " on B went at A's pace";
  }
  expect_traffic_accounted();
  expect_one_holder_at_a_time();
}

}  // namespace
}  // namespace hexra::stress
