// One process hashing through the engine client: each round opens the command
// interface (and with it the device lock), streams a SHA-256 over many update
// frames, closes again, and compares the digest with OpenSSL's:
//
//   digest_worker SECONDS [PAUSE_MS]
//
// The message differs per process and round. Prints "ops=N longest_wait_ms=W"
// (W: the longest wait to open the interface) and exits 0, or names the first
// failure on standard error and exits 1.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hexra/engine.h"
#include "hexra/link.h"
#include "worker_clock.h"

namespace {

constexpr std::uint32_t kSha256 = 3;
constexpr std::size_t kChunk = 1000;  // bytes per vorn_hash_update

int fail(unsigned long round, const char *what, vorn_status_t st) {
  std::fprintf(stderr, "digest_worker %d: round %lu: %s (status %u)\n", static_cast<int>(getpid()),
               round + 1, what, st);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: digest_worker SECONDS [PAUSE_MS]\n", stderr);
    return 2;
  }
  if (vorn_start("digest_worker") != 0) return 1;
  hexra::stress::WorkerClock clock(argv[1], argc == 3 ? argv[2] : nullptr);
  const auto pid = static_cast<unsigned>(getpid());
  vorn_hmac_ctx *ctx = vorn_hmac_ctx_new();
  if (ctx == nullptr) return 1;
  std::vector<std::uint8_t> msg;
  while (clock.running()) {
    const unsigned long round = clock.ops();
    msg.resize(4 * kChunk + (pid + round * 97u) % 900u);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = hexra::stress::pattern(pid, round, i);

    vorn_status_t st = clock.timed([] { return vorn_cmd_iface_init(serial_number); });
    if (st != SUCCESS) return fail(round, "the interface did not open", st);
    st = vorn_hash_init(ctx, kSha256);
    for (std::size_t at = 0; st == SUCCESS && at < msg.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, msg.size() - at);
      st = vorn_hash_update(ctx, msg.data() + at, static_cast<std::uint32_t>(n));
    }
    vorn_dgst_t md{};
    if (st == SUCCESS) st = vorn_hash_final(ctx, &md);
    const vorn_status_t closed = vorn_cmd_iface_deinit();
    if (st != SUCCESS) return fail(round, "the stream failed", st);
    if (closed != SUCCESS) return fail(round, "the interface did not close", closed);

    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int want_len = 0;
    EVP_Digest(msg.data(), msg.size(), want, &want_len, EVP_sha256(), nullptr);
    if (md.dlen != want_len || std::memcmp(md.dgst, want, want_len) != 0) {
      return fail(round, "the digest is not the message's", st);
    }
    clock.done();
  }
  vorn_hmac_ctx_free(ctx);
  clock.report();
  return clock.ops() > 0 ? 0 : 1;
}
