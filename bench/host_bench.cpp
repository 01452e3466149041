// The signing host's own cost: CPU time of the host process per silent sign
// against the simulator (no added delay), and the time from starting the
// host to its "ready" log line. Run through `make bench`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "host_process.h"
#include "process.h"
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

void BM_HostSilentSign(benchmark::State &state) {
  const std::string serial = hexra::test::unique_serial("BH");
  hexra::test::Simulator sim({"--serial", serial});
  hexra::test::provision_device(sim.dir(), serial, "135790");
  hexra::test::HostProcess host;
  if (host.request({{"op", "login"}, {"pin", "135790"}})["ok"] != true) {
    state.SkipWithError("login failed");
    return;
  }
  const Json req = {{"op", "sign"}, {"digest_sha256_base64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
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
BENCHMARK(BM_HostSilentSign)->UseRealTime()->Iterations(2000);

void BM_HostStartToReady(benchmark::State &state) {
  for (auto _ : state) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) break;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = hexra::test::spawn_process({HEXRA_BUILD_DIR "/host/tolk_ostrel_host"}, {}, -1, -1, err[1]);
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
  }
}
BENCHMARK(BM_HostStartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
