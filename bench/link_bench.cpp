// Device link figures against the simulator: one exchange on a held interface
// (a 64-byte request, a 456-byte reply), one one-shot execution (open, lock,
// exchange, close) and the one-shot's own 8-byte frame exchanged on a held
// interface, so the two differ only by the open and close. Run through
// `make bench`, which puts the simulated hidapi in front of the real one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "hexra/link.h"
#include "sim_fixture.h"

namespace {

std::unique_ptr<hexra::test::Simulator> g_sim;
std::wstring g_serial;

void start_simulator() {
  if (g_sim) return;
  const std::string serial = hexra::test::unique_serial("BN");
  g_sim = std::make_unique<hexra::test::Simulator>(std::vector<std::string>{"--serial", serial});
  g_serial.assign(serial.begin(), serial.end());
}

// A 64-byte request of the simulator's diagnostic feature asking for a reply
// of `reply_len` bytes.
std::uint8_t *sized_request(std::uint16_t reply_len) {
  std::uint8_t *f = cmd_buf_ptr_get();
  cmd_header_init(f, 64, HEXRA_FRAME_CMD_CODE, 0xFE, 0x02);
  std::memset(f + HEXRA_FRAME_HDR_SIZE, 0, 56);
  f[6] = static_cast<std::uint8_t>(reply_len & 0xFF);
  f[7] = static_cast<std::uint8_t>(reply_len >> 8);
  cmd_crc_calc(f);
  return f;
}

// One exchange per iteration on a held interface: the frame `request()`
// builds, then a reply of `reply_len` bytes.
template <class Request>
void held_exchange(benchmark::State &state, Request &&request, std::uint16_t reply_len) {
  start_simulator();
  if (vorn_cmd_iface_init(g_serial.c_str()) != SUCCESS) {
    state.SkipWithError("cannot open the simulated device");
    return;
  }
  for (auto _ : state) {
    std::uint8_t *f = request();
    if (cmd_execution(f, reply_len) != SUCCESS) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(f[reply_len - 1]);
  }
  vorn_cmd_iface_deinit();
}

void BM_ExchangeHeldInterface(benchmark::State &state) {
  held_exchange(
      state, [] { return sized_request(456); }, 456);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (64 + 456));
}
BENCHMARK(BM_ExchangeHeldInterface)->UseRealTime();

// The 8-byte request the one-shot benchmarks send (an 8-byte reply).
std::uint8_t *short_request() {
  std::uint8_t *f = cmd_buf_ptr_get();
  cmd_header_init(f, 8, HEXRA_FRAME_CMD_CODE, 0xFE, 0x01);
  cmd_crc_calc(f);
  return f;
}

void BM_ShortExchangeHeldInterface(benchmark::State &state) {
  held_exchange(state, short_request, 8);
}
BENCHMARK(BM_ShortExchangeHeldInterface)->UseRealTime();

void BM_OneShotExecution(benchmark::State &state) {
  start_simulator();
  std::wcsncpy(serial_number, g_serial.c_str(), 12);
  for (auto _ : state) {
    if (puf_cmd_execution(short_request(), 8) != SUCCESS) {
      state.SkipWithError("one-shot execution failed");
      break;
    }
  }
}
BENCHMARK(BM_OneShotExecution)->UseRealTime();

void BM_Crc16Frame(benchmark::State &state) {
  std::uint8_t *f = cmd_buf_ptr_get();
  cmd_header_init(f, HEXRA_FRAME_BUF_SIZE, HEXRA_FRAME_CMD_CODE, 0x15, 0x01);
  for (auto _ : state) {
    cmd_crc_calc(f);
    benchmark::DoNotOptimize(f[HEXRA_FRAME_BUF_SIZE - 1]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * HEXRA_FRAME_BUF_SIZE);
}
BENCHMARK(BM_Crc16Frame);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_sim.reset();
  return 0;
}
