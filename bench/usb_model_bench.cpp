// End-to-end operations against a simulator that paces reports as a
// full-speed USB HID endpoint does (1 ms per 64-byte report and direction) and
// spends a fixed device time per command. Each benchmark reports its real time
// per operation and the wire floor of that operation:
//   floor_ms = reports in + out per operation × 1 ms + device time per operation
// from the simulator's `stats` and `timing` deltas, and how far above the floor
// the operation is (over_floor_pct), with the request frames per operation
// (frames_per_op) that time above the floor is spread over. Device times
// (kDeviceTimes): sign 15 ms, login (PIN verification) 20 ms, key agreement
// 5 ms, PKCS#11 sign 15 ms, hash engine 200 us per frame.
#include <benchmark/benchmark.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hexra/engine.h"
#include "hexra/link.h"
#include "host_process.h"
#include "key_value.h"
#include "p11_signer.h"
#include "provision.h"
#include "sim_fixture.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const char *const kDeviceTimes[] = {"sign=15ms", "login=20ms", "key-agreement=5ms", "p11-sign=15ms",
                                    "hash=200us"};

// A paced simulator with one device.
std::unique_ptr<hexra::test::Simulator> start_simulator(const std::string &serial) {
  std::vector<std::string> args{"--usb-timing", "full-speed"};
  for (const char *time : kDeviceTimes) args.insert(args.end(), {"--device-time", time});
  args.insert(args.end(), {"--serial", serial});
  return std::make_unique<hexra::test::Simulator>(args);
}

using hexra::test::field;

// What the device moved and spent so far.
struct Traffic {
  std::uint64_t frames = 0;     // requests
  std::uint64_t reports = 0;    // in + out
  std::uint64_t device_us = 0;  // device time given to requests

  static Traffic of(const hexra::test::Simulator &sim, const std::string &serial) {
    const std::string stats = sim.ctl("stats " + serial).output;
    const std::string timing = sim.ctl("timing " + serial).output;
    return {field(stats, "frames"), field(stats, "reports_in") + field(stats, "reports_out"),
            field(timing, "device_us")};
  }
};

// Times `op` once per iteration, after `setup` (not timed), and sets the floor
// counters from the traffic and device time of the timed parts only.
template <class Setup, class Op>
void measure(benchmark::State &state, const hexra::test::Simulator &sim, const std::string &serial,
             Setup &&setup, Op &&op) {
  Traffic moved;
  Clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    setup();
    const Traffic before = Traffic::of(sim, serial);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const bool ok = op();
    spent += Clock::now() - t0;
    state.PauseTiming();
    const Traffic after = Traffic::of(sim, serial);
    moved.frames += after.frames - before.frames;
    moved.reports += after.reports - before.reports;
    moved.device_us += after.device_us - before.device_us;
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("operation failed");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  const double real_ms = std::chrono::duration<double, std::milli>(spent).count() / n;
  const double reports = static_cast<double>(moved.reports) / n;
  const double device_ms = static_cast<double>(moved.device_us) / 1000.0 / n;
  const double floor_ms = reports + device_ms;
  state.counters["reports_per_op"] = reports;
  // Round trips: what the time above the floor is spread over.
  state.counters["frames_per_op"] = static_cast<double>(moved.frames) / n;
  state.counters["device_ms"] = device_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["over_floor_pct"] = (real_ms - floor_ms) / floor_ms * 100.0;
}

void nothing() {}

// ---- the signing host ----------------------------------------------------------

struct HostDevice {
  std::string serial = hexra::test::unique_serial("UH");
  std::unique_ptr<hexra::test::Simulator> sim = start_simulator(serial);
  std::unique_ptr<hexra::test::HostProcess> host;

  HostDevice() {
    hexra::test::provision_device(sim->dir(), serial, "135790");
    host = std::make_unique<hexra::test::HostProcess>();
  }
  bool login() { return host->request({{"op", "login"}, {"pin", "135790"}})["ok"] == true; }
};

void BM_Sign(benchmark::State &state) {
  HostDevice dev;
  if (!dev.login()) {
    state.SkipWithError("login failed");
    return;
  }
  const Json req = {{"op", "sign"},
                    {"digest_sha256_base64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
  measure(state, *dev.sim, dev.serial, nothing,
          [&] { return dev.host->request(req)["ok"] == true; });
}

// The host keeps its session and answers a repeated login from it, so each
// login goes to a host started for it (not timed).
void BM_Login(benchmark::State &state) {
  HostDevice dev;
  measure(
      state, *dev.sim, dev.serial, [&] { dev.host = std::make_unique<hexra::test::HostProcess>(); },
      [&] { return dev.login(); });
}

// ---- PKCS#11 -------------------------------------------------------------------

void BM_P11Sign(benchmark::State &state) {
  const std::string serial = hexra::test::unique_serial("UP");
  auto sim = start_simulator(serial);
  setenv("HEXRA_SERIAL", serial.c_str(), 1);
  try {
    CK_FUNCTION_LIST_PTR list = nullptr;
    hexra::bench::check(C_GetFunctionList(&list), "C_GetFunctionList");
    hexra::bench::Signer key;
    key.prepare(list);
    measure(state, *sim, serial, nothing, [&] { return key.sign_once(); });
    list->C_Finalize(nullptr);
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
  }
}

// ---- the crypto engines ----------------------------------------------------------

void BM_Sha256_4k(benchmark::State &state) {
  const std::string serial = hexra::test::unique_serial("UE");
  auto sim = start_simulator(serial);
  const std::wstring wide(serial.begin(), serial.end());
  if (vorn_cmd_iface_init(wide.c_str()) != SUCCESS) {
    state.SkipWithError("cannot open the simulated device");
    return;
  }
  const std::vector<std::uint8_t> message(4096, 0xA5);
  measure(state, *sim, serial, nothing, [&] {
    vorn_dgst_t md;
    return vorn_hash(&md, message.data(), static_cast<std::uint32_t>(message.size()), 3) == SUCCESS;
  });
  vorn_cmd_iface_deinit();
}

}  // namespace

// Fixed iterations: each run sets up its own simulator once.
BENCHMARK(BM_Sign)
    ->Name("BM_UsbModel/sign")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);
BENCHMARK(BM_Login)
    ->Name("BM_UsbModel/login")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_P11Sign)
    ->Name("BM_UsbModel/p11_sign")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);
BENCHMARK(BM_Sha256_4k)
    ->Name("BM_UsbModel/sha256_4k")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

BENCHMARK_MAIN();
