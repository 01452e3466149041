// One engine operation over 64 KiB through the simulator, for counting the
// client's instructions per frame with callgrind (bench/engine_frame_cost.sh):
// everything inside cost_run except the exchange (cmd_execution) is the
// client's framing, buffering and reply handling. Prints the frames the
// operation took.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hexra/engine.h"
#include "hexra/link.h"
#include "key_value.h"
#include "sim_fixture.h"

namespace {

constexpr std::size_t kMessage = 64 * 1024;
const std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

std::vector<std::uint8_t> g_msg(kMessage, 0xA5);
std::vector<std::uint8_t> g_out(kMessage + 64);

std::uint64_t frames_seen(const hexra::test::Simulator &sim, const std::string &serial) {
  return hexra::test::field(sim.ctl("stats " + serial).output, "frames");
}

}  // namespace

// The measured region; kept out of line under a plain name for callgrind.
extern "C" __attribute__((noinline)) vorn_status_t cost_run(const char *op) {
  const auto len = static_cast<std::uint32_t>(g_msg.size());
  const auto key = reinterpret_cast<std::uintptr_t>(kKey);
  std::uint32_t n = 0;
  if (std::strcmp(op, "sha256") == 0) {
    vorn_dgst_t md;
    return vorn_hash(&md, g_msg.data(), len, 3);
  }
  if (std::strcmp(op, "cbc") == 0) {
    return _vorn_enc_cbc(g_out.data(), &n, g_msg.data(), len, 0, 0, key, 128, kIv, 0);
  }
  if (std::strcmp(op, "gcm") == 0) {
    std::uint8_t tag[16];
    return _vorn_enc_gcm(g_out.data(), &n, g_msg.data(), len, 0, 0, key, 128, kIv, 12, nullptr, 0,
                         tag, 16);
  }
  if (std::strcmp(op, "chacha20") == 0) {
    const vorn_chacha_params_t p{0, key, 256, kIv, 16, {}};
    return vorn_chacha_enc(g_out.data(), &n, &p, g_msg.data(), len);
  }
  return E_PARAM;
}

int main(int argc, char **argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: engine_frame_cost sha256|cbc|gcm|chacha20\n");
    return argc == 2 ? 0 : 2;
  }
  const std::string serial = hexra::test::unique_serial("FC");
  hexra::test::Simulator sim({"--serial", serial});
  const std::wstring w(serial.begin(), serial.end());
  if (vorn_cmd_iface_init(w.c_str()) != SUCCESS) {
    std::fprintf(stderr, "cannot open the simulated device\n");
    return 1;
  }
  const std::uint64_t before = frames_seen(sim, serial);
  const vorn_status_t st = cost_run(argv[1]);
  const std::uint64_t frames = frames_seen(sim, serial) - before;
  vorn_cmd_iface_deinit();
  if (st != SUCCESS) {
    std::fprintf(stderr, "%s failed: %d\n", argv[1], static_cast<int>(st));
    return 1;
  }
  std::printf("frames=%llu\n", static_cast<unsigned long long>(frames));
  return 0;
}
