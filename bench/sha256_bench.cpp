// SHA-256 over 1 MiB in this process, no device: libhexra_tolk's exported
// tolk_sha256 beside OpenSSL's EVP SHA-256 over the same bytes. Run through
// `make bench`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "hexra/tolk.h"

namespace {

// main() hashes one shared message with both implementations and stops with exit code 1 unless the
// digests match. Each benchmark then hashes that same message once per iteration and reports
// throughput from its size. The buffer is built by main()'s first call to message(), so filling it
// never falls inside a timed loop.
constexpr std::size_t kMessage = 1024 * 1024;

const std::vector<std::uint8_t> &message() {
  static const std::vector<std::uint8_t> msg = [] {
    std::vector<std::uint8_t> m(kMessage);
    // The cast keeps the low byte: indexes 0, 1 and 2 give 7, 138 and 13 (269 - 256). The pattern
    // repeats every 256 bytes.
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return m;
  }();
  return msg;
}

void BM_TolkSha256_1MiB(benchmark::State &state) {
  const auto &msg = message();
  std::uint8_t out[32];
  for (auto _ : state) {
    tolk_sha256(msg.data(), msg.size(), out);
    // Marks the digest as used, so the compiler cannot discard the work that produced it.
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessage));
}
BENCHMARK(BM_TolkSha256_1MiB)->Unit(benchmark::kMicrosecond);

void BM_OpenSslSha256_1MiB(benchmark::State &state) {
  const auto &msg = message();
  std::uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    if (EVP_Digest(msg.data(), msg.size(), out, &len, EVP_sha256(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessage));
}
BENCHMARK(BM_OpenSslSha256_1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  // Both must give the same digest, or the comparison is of different work.
  const auto &msg = message();
  std::uint8_t a[32], b[32];
  unsigned int len = 0;
  tolk_sha256(msg.data(), msg.size(), a);
  // The checks short-circuit: b is compared only after EVP_Digest has succeeded and reported 32
  // bytes.
  if (EVP_Digest(msg.data(), msg.size(), b, &len, EVP_sha256(), nullptr) != 1 || len != 32 ||
      !std::equal(a, a + 32, b)) {
    std::fprintf(stderr, "tolk_sha256 and OpenSSL disagree over the 1 MiB message\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
