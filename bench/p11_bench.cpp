// ECDSA P-256 signing through PKCS#11: C_SignInit + C_Sign through libhexra's
// module and the simulator, and the same pair against the software token
// called directly in this process. Both run in one invocation; the end
// prints each one's CPU time of this process per pair, wall time per pair,
// and the ratio module / software token.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "p11_signer.h"
#include "sim_fixture.h"

namespace {

using hexra::bench::check;
using hexra::bench::Signer;

// Each benchmark passes run() its Signer, its Figures and a set-up step. run() prepares the token
// on first use, reads the CPU and monotonic clocks on either side of the signing loop, and
// record() turns the differences into per-pair averages. The library may call a benchmark function
// several times while it settles on an iteration count, so tokens live in globals and a later
// completed call overwrites the earlier figures. main() compares the two results, then finalizes
// both tokens before removing the simulator and directory behind them.
struct Figures {
  double cpu_us = 0;
  double wall_us = 0;
};
// Zero until a run completes; main() takes a positive cpu_us as proof that the benchmark ran.
Figures g_module, g_softhsm;

std::unique_ptr<hexra::test::Simulator> g_sim;
Signer g_module_signer, g_softhsm_signer;
void *g_softhsm_lib = nullptr;
std::string g_softhsm_dir;

void record(benchmark::State &state, Figures &into, double cpu_start, double wall_start) {
  const double n = static_cast<double>(state.iterations());
  // With no iterations the averages would divide by zero, so the earlier figures stay.
  if (n == 0) return;
  std::timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  // Seconds and nanoseconds become microseconds: 2 s and 500000 ns give 2000500. run() must use
  // the same unit for the starting values.
  const double cpu = static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  clock_gettime(CLOCK_MONOTONIC, &t);
  const double wall = static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  into.cpu_us = (cpu - cpu_start) / n;
  into.wall_us = (wall - wall_start) / n;
  // This clock covers every thread of the process, whereas the library's own CPU column by default
  // counts only the thread running the benchmark.
  state.counters["process_cpu_us"] = into.cpu_us;
}

template <class Prepare>
void run(benchmark::State &state, Signer &signer, Figures &into, Prepare &&prepare) {
  try {
    // prepare() sets f, so later calls reuse the same session and key instead of initialising the
    // token again.
    if (signer.f == nullptr) prepare();
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
    return;
  }
  // The clocks start after set-up, which keeps token initialisation and key generation out of the
  // averages.
  std::timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  const double cpu = static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  clock_gettime(CLOCK_MONOTONIC, &t);
  const double wall = static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  for (auto _ : state) {
    if (!signer.sign_once()) {
      state.SkipWithError("signing failed");
      // Returning here skips record(), so a failed run leaves the figures as they were.
      return;
    }
  }
  record(state, into, cpu, wall);
}

void BM_ModuleSignEcdsaP256(benchmark::State &state) {
  run(state, g_module_signer, g_module, [] {
    const std::string serial = hexra::test::unique_serial("PB");
    g_sim = std::make_unique<hexra::test::Simulator>(std::vector<std::string>{"--serial", serial});
    // Set before the first call into the module, with the serial the new simulator was given.
    setenv("HEXRA_SERIAL", serial.c_str(), 1);
    CK_FUNCTION_LIST_PTR list = nullptr;
    check(C_GetFunctionList(&list), "C_GetFunctionList");
    g_module_signer.prepare(list);
  });
}
BENCHMARK(BM_ModuleSignEcdsaP256)->Unit(benchmark::kMicrosecond);

void BM_SoftTokenSignEcdsaP256(benchmark::State &state) {
  run(state, g_softhsm_signer, g_softhsm, [] {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir_template[] = "/tmp/hexra-p11-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Stored at once, so main() can remove the directory even if a later step throws.
    g_softhsm_dir = dir_template;
    std::filesystem::create_directory(g_softhsm_dir + "/tokens");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // library reads it. The fresh token directory matters because prepare() initialises the first
    // slot's token.
    std::ofstream(g_softhsm_dir + "/softhsm2.conf")
        << "directories.tokendir = " << g_softhsm_dir << "/tokens\nobjectstore.backend = file\n";
    setenv("SOFTHSM2_CONF", (g_softhsm_dir + "/softhsm2.conf").c_str(), 1);
    // Deep binding: the software token's own C_* symbols, not the ones
    // libhexra exports into this process.
    g_softhsm_lib = dlopen(HEXRA_SOFTHSM_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (g_softhsm_lib == nullptr) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_softhsm_lib, "C_GetFunctionList"));
    if (get == nullptr) throw std::runtime_error("no C_GetFunctionList in the software token");
    CK_FUNCTION_LIST_PTR list = nullptr;
    check(get(&list), "C_GetFunctionList");
    g_softhsm_signer.prepare(list);
  });
}
BENCHMARK(BM_SoftTokenSignEcdsaP256)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A command-line filter can leave one side unmeasured; the table is then skipped, which also
  // avoids dividing by zero.
  if (g_module.cpu_us > 0 && g_softhsm.cpu_us > 0) {
    std::printf(
        "\nECDSA P-256 C_SignInit + C_Sign, per pair (CPU time of this process, wall time):\n"
        "  module + simulator   %8.1f us CPU  %8.1f us wall\n"
        "  software token       %8.1f us CPU  %8.1f us wall\n"
        "  ratio                %8.2fx CPU   %8.2fx wall  (goal: CPU ratio at most 4)\n",
        g_module.cpu_us, g_module.wall_us, g_softhsm.cpu_us, g_softhsm.wall_us,
        g_module.cpu_us / g_softhsm.cpu_us, g_module.wall_us / g_softhsm.wall_us);
  }
  // The module is finalized while its simulator still exists; f is null if that benchmark never
  // ran.
  if (g_module_signer.f != nullptr) g_module_signer.f->C_Finalize(nullptr);
  if (g_softhsm_signer.f != nullptr) g_softhsm_signer.f->C_Finalize(nullptr);
  g_sim.reset();
  if (!g_softhsm_dir.empty()) std::filesystem::remove_all(g_softhsm_dir);
  return 0;
}
