// One process sending the simulator's diagnostic echo (feature 0xFE, sub 1)
// with the one-shot execution, as the PKCS#11 module sends its requests:
//
//   echo_worker SECONDS [PAUSE_MS]
//
// Each request carries a payload of its own (this process's id and the
// iteration, 1 to 300 bytes, so frames of one to five reports); the reply must
// be that payload again under a valid CRC. Prints "ops=N longest_wait_ms=W"
// and exits 0, or names the first wrong reply on standard error and exits 1.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hexra/link.h"
#include "worker_clock.h"

namespace {

constexpr std::uint8_t kDiagnostic = 0xFE;
constexpr std::uint8_t kEcho = 0x01;

int fail(unsigned long op, const char *what) {
  std::fprintf(stderr, "echo_worker %d: request %lu: %s\n", static_cast<int>(getpid()), op + 1,
               what);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: echo_worker SECONDS [PAUSE_MS]\n", stderr);
    return 2;
  }
  if (vorn_start("echo_worker") != 0) return 1;
  hexra::stress::WorkerClock clock(argv[1], argc == 3 ? argv[2] : nullptr);
  const auto pid = static_cast<unsigned>(getpid());
  std::vector<std::uint8_t> sent;
  while (clock.running()) {
    const unsigned long op = clock.ops();
    sent.resize(1 + (pid * 7u + op * 13u) % 300u);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = hexra::stress::pattern(pid, op, i);
    std::memcpy(sent.data(), &pid, std::min(sent.size(), sizeof pid));

    const auto length = static_cast<std::uint16_t>(HEXRA_FRAME_MIN_SIZE + sent.size());
    std::uint8_t *frame = cmd_buf_ptr_get();
    cmd_header_init(frame, length, HEXRA_FRAME_CMD_CODE, kDiagnostic, kEcho);
    std::memcpy(frame + HEXRA_FRAME_HDR_SIZE, sent.data(), sent.size());
    cmd_crc_calc(frame);
    const vorn_status_t st = clock.timed([&] { return puf_cmd_execution(frame, length); });

    if (st != SUCCESS) return fail(op, "the one-shot execution failed");
    if ((frame[0] | (frame[1] << 8)) != length || frame[3] != kDiagnostic || frame[4] != kEcho) {
      return fail(op, "the reply answers another request");
    }
    if (std::memcmp(frame + HEXRA_FRAME_HDR_SIZE, sent.data(), sent.size()) != 0) {
      return fail(op, "the reply carries another payload");
    }
    if (cmd_crc_check(frame) != SUCCESS) return fail(op, "the reply's CRC is wrong");
    clock.done();
  }
  clock.report();
  return clock.ops() > 0 ? 0 : 1;
}
