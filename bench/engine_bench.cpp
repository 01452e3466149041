// Engine client throughput through the simulator: SHA-256, AES-CBC and
// AES-GCM over 64 KiB per iteration. Each reports bytes/s, frames/s, the
// frames one operation took (the simulator's count) and the frames the
// one-block-per-frame cost model predicts: init, one frame per block, final.
// BM_Sha256Frames does the same for SHA-256 over sizes around the block
// boundaries, where the model adds one frame for a partial last block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hexra/engine.h"
#include "hexra/link.h"
#include "key_value.h"
#include "sim_fixture.h"

namespace {

constexpr std::size_t kMessage = 64 * 1024;

std::unique_ptr<hexra::test::Simulator> g_sim;
std::string g_serial;

bool open_device() {
  if (!g_sim) {
    g_serial = hexra::test::unique_serial("BE");
    g_sim =
        std::make_unique<hexra::test::Simulator>(std::vector<std::string>{"--serial", g_serial});
  }
  const std::wstring w(g_serial.begin(), g_serial.end());
  return vorn_cmd_iface_init(w.c_str()) == SUCCESS;
}

// The simulator's count of well-formed frames so far.
std::uint64_t frames_seen() {
  return hexra::test::field(g_sim->ctl("stats " + g_serial).output, "frames");
}

template <class Op>
void run(benchmark::State &state, std::uint64_t predicted, Op &&op) {
  if (!open_device()) {
    state.SkipWithError("cannot open the simulated device");
    return;
  }
  const std::vector<std::uint8_t> msg(kMessage, 0xA5);
  std::vector<std::uint8_t> out(kMessage + 64);
  const std::uint64_t before = frames_seen();
  for (auto _ : state) {
    if (op(msg, out) != SUCCESS) {
      state.SkipWithError("operation failed");
      break;
    }
  }
  const std::uint64_t frames = frames_seen() - before;
  vorn_cmd_iface_deinit();
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessage));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["frames/op"] = static_cast<double>(frames) / iterations;
  state.counters["model"] = static_cast<double>(predicted);
}

const std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

void BM_Sha256_64KiB(benchmark::State &state) {
  // init, 1024 blocks of 64 bytes, final
  run(state, 1 + kMessage / 64 + 1, [](const auto &msg, auto &) {
    vorn_dgst_t md;
    return vorn_hash(&md, msg.data(), static_cast<std::uint32_t>(msg.size()), 3);
  });
}
BENCHMARK(BM_Sha256_64KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cost model of a hash stream of L bytes with B-byte blocks: the init, one
// update per full block, one more for a partial last block, the final.
std::uint64_t hash_frames_model(std::uint64_t len, std::uint64_t block) {
  return 1 + len / block + (len % block != 0 ? 1 : 0) + 1;
}

void BM_Sha256Frames(benchmark::State &state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  if (!open_device()) {
    state.SkipWithError("cannot open the simulated device");
    return;
  }
  const std::vector<std::uint8_t> msg(len, 0x5A);
  const std::uint64_t before = frames_seen();
  for (auto _ : state) {
    vorn_dgst_t md;
    if (vorn_hash(&md, msg.data(), static_cast<std::uint32_t>(len), 3) != SUCCESS) {
      state.SkipWithError("hash failed");
      break;
    }
  }
  const std::uint64_t frames = frames_seen() - before;
  vorn_cmd_iface_deinit();
  state.counters["frames_per_op"] =
      static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["model_frames"] = static_cast<double>(hash_frames_model(len, 64));
}
BENCHMARK(BM_Sha256Frames)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Arg(0)
    ->Arg(55)
    ->Arg(64)
    ->Arg(1000)
    ->Arg(64 * 1024 + 1)
    ->Iterations(3);

void BM_AesCbc_64KiB(benchmark::State &state) {
  // init, 4096 blocks of 16 bytes, final
  run(state, 1 + kMessage / 16 + 1, [](const auto &msg, auto &out) {
    std::uint32_t n = 0;
    return _vorn_enc_cbc(out.data(), &n, msg.data(), static_cast<std::uint32_t>(msg.size()), 0, 0,
                         reinterpret_cast<std::uintptr_t>(kKey), 128, kIv, 0);
  });
}
BENCHMARK(BM_AesCbc_64KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AesGcm_64KiB(benchmark::State &state) {
  // init, 4096 payload blocks, final (no associated data)
  run(state, 1 + kMessage / 16 + 1, [](const auto &msg, auto &out) {
    std::uint32_t n = 0;
    std::uint8_t tag[16];
    return _vorn_enc_gcm(out.data(), &n, msg.data(), static_cast<std::uint32_t>(msg.size()), 0, 0,
                         reinterpret_cast<std::uintptr_t>(kKey), 128, kIv, 12, nullptr, 0, tag, 16);
  });
}
BENCHMARK(BM_AesGcm_64KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
