// The signing host's own cost: CPU time of the host process per silent sign
// against the simulator (no added delay), in a burst and as the first sign
// after an idle release, beside the CPU time of the same
// exchanges made in this process through the host's device client, the time
// from starting the host to its "ready" log line and to the answer of its
// first `probe`, each beside the time to start and reap a trivial program
// measured between the host's starts. Run through `make bench`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "client/tolk_device.h"
#include "client/uv_session.h"
#include "host_process.h"
#include "loop.h"
#include "provision.h"
#include "sim_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

// CPU time a process has used so far, in nanoseconds (the scheduler's own
// account, finer than clock ticks).
double cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

// A simulated device, provisioned, and the host logged in to it.
struct LoggedInHost {
  explicit LoggedInHost(const char *tag)
      : serial(hexra::test::unique_serial(tag)), sim({"--serial", serial}) {
    hexra::test::provision_device(sim.dir(), serial, "135790");
    logged_in = host.request({{"op", "login"}, {"pin", "135790"}})["ok"] == true;
  }
  std::string serial;
  hexra::test::Simulator sim;
  hexra::test::HostProcess host;
  bool logged_in = false;
};

const Json kSignRequest = {
    {"op", "sign"}, {"digest_sha256_base64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};

void BM_HostSilentSign(benchmark::State &state) {
  LoggedInHost setup("BH");
  hexra::test::HostProcess &host = setup.host;
  if (!setup.logged_in) {
    state.SkipWithError("login failed");
    return;
  }
  const Json &req = kSignRequest;
  const double before = cpu_ns(host.pid());
  for (auto _ : state) {
    if (host.request(req)["ok"] != true) {
      state.SkipWithError("sign failed");
      break;
    }
  }
  const double used = cpu_ns(host.pid()) - before;
  state.counters["host_cpu_us_per_sign"] = used / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HostSilentSign)->UseRealTime()->Iterations(500);

// The first silent sign after the host let an idle device go: it selects and
// opens the device again before the usual get_info and signature. Timed from
// the request to its reply; the idle wait between is not counted.
void BM_HostSignAfterIdleRelease(benchmark::State &state) {
  LoggedInHost setup("BR");
  hexra::test::HostProcess &host = setup.host;
  if (!setup.logged_in) {
    state.SkipWithError("login failed");
    return;
  }
  const Json &req = kSignRequest;
  double used = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(hexra::host::kReleaseAfter + std::chrono::milliseconds(200));
    const double before = cpu_ns(host.pid());
    const auto t0 = std::chrono::steady_clock::now();
    if (host.request(req)["ok"] != true) {
      state.SkipWithError("sign failed");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    used += cpu_ns(host.pid()) - before;
  }
  if (state.iterations() > 0) {
    state.counters["host_cpu_us_per_sign"] =
        used / 1000.0 / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_HostSignAfterIdleRelease)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(10);

// What a silent sign costs the host's device client alone: the same two
// commands (get_info, then ask_sign_session on a held signing session) through
// the same client code, libhexra_tolk and libhexra, in this process, without
// native messaging, JSON, base64 or the host's log. The main thread's CPU time
// is counted the same way as the host's.
void BM_InProcessSilentSign(benchmark::State &state) {
  namespace client = hexra::client;
  const std::string serial = hexra::test::unique_serial("BI");
  hexra::test::Simulator sim({"--serial", serial});
  hexra::test::provision_device(sim.dir(), serial, "135790");
  setenv("HEXRA_LIB_DIR", HEXRA_BUILD_DIR "/hexra/src:" HEXRA_BUILD_DIR "/hexra/tolk", 1);
  setenv("HEXRA_SERIAL", serial.c_str(), 1);
  try {
    client::TolkDevice dev;
    client::DeviceScope scope(dev);
    client::SignSession session =
        client::open_signing_session(dev, "135790", "tevaro-witness", UP_POLICY_NONE, 0, 0);
    const std::vector<std::uint8_t> digest(32, 0);
    const double before = cpu_ns(getpid());
    for (auto _ : state) {
      benchmark::DoNotOptimize(dev.get_info());
      benchmark::DoNotOptimize(dev.ask_sign_session(session.get(), digest));
    }
    const double used = cpu_ns(getpid()) - before;
    state.counters["inproc_cpu_us_per_sign"] =
        used / 1000.0 / static_cast<double>(state.iterations());
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
  }
  unsetenv("HEXRA_SERIAL");
  unsetenv("HEXRA_LIB_DIR");
}
BENCHMARK(BM_InProcessSilentSign)->UseRealTime()->Iterations(500);

// The floor under any start-up figure: seconds to start /bin/true the way
// the host is started here (fork and exec) and reap it; -1 when it fails.
// Timed between the host's starts, so both see the same load.
double spawn_and_reap_true() {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = hexra::test::spawn_process({"/bin/true"}, {}, -1, -1, -1);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto t1 = std::chrono::steady_clock::now();
  if (hexra::test::exit_code_of(status) != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

// Adds one /bin/true start to `total`; false (and the benchmark skipped)
// when it fails.
bool add_trivial_spawn(benchmark::State &state, double &total) {
  const double s = spawn_and_reap_true();
  if (s < 0) {
    state.SkipWithError("/bin/true failed");
    return false;
  }
  total += s;
  return true;
}

void report_trivial_spawn(benchmark::State &state, double total) {
  if (state.iterations() == 0) return;
  state.counters["true_spawn_ms"] = total * 1000.0 / static_cast<double>(state.iterations());
}

void BM_HostStartToReady(benchmark::State &state) {
  double trivial = 0;
  for (auto _ : state) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) break;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid =
        hexra::test::spawn_process({HEXRA_BUILD_DIR "/host/tolk_ostrel_host"}, {}, -1, -1, err[1]);
    close(err[1]);
    std::string log;
    char c;
    while (read(err[0], &c, 1) == 1) {
      log += c;
      if (c == '\n' && log.find("ready") != std::string::npos) break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(err[0]);
    if (!add_trivial_spawn(state, trivial)) return;
  }
  report_trivial_spawn(state, trivial);
}
BENCHMARK(BM_HostStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// From starting the host to reading the reply of a `probe` sent as its first
// request, with a device attached: the libraries load and the device opens on
// that first use, so "ready" alone understates what the extension waits for.
void BM_HostStartToFirstProbe(benchmark::State &state) {
  const std::string serial = hexra::test::unique_serial("BP");
  hexra::test::Simulator sim({"--serial", serial});
  double trivial = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<nlohmann::ordered_json> reply;
    {
      hexra::test::HostProcess host;
      host.send({{"op", "probe"}});
      reply = host.reply(std::chrono::seconds(30));
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!reply || (*reply)["device_present"] != true) {
      state.SkipWithError("probe not answered with a device present");
      return;
    }
    if (!add_trivial_spawn(state, trivial)) return;
  }
  report_trivial_spawn(state, trivial);
}
BENCHMARK(BM_HostStartToFirstProbe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
