/*
 * Starts the signing host again and again until the time is up, each run a fresh process that logs
 * in, signs a few digests and exits. The login reply supplies the public key that the run's
 * signatures are checked against. Failures are collected as text, and the counts and the longest
 * wait build up across runs.
 */
#include "host_runs.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "base64.h"
#include "host_process.h"
#include "p256_key.h"

namespace hexra::stress {

namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadHashAt = 82;  // in the evidence record

Bytes b64(const Json &v) {
  return v.is_string() ? hexra::host::base64_decode(v.get<std::string>()).value_or(Bytes{})
                       : Bytes{};
}

// The size test comes first to keep the comparison inside the record: a 32-byte digest needs at
// least 82 + 32 = 114 bytes, so the empty result b64 gives for unusable input fails here.
bool carries(const Bytes &evidence, const Bytes &digest) {
  return evidence.size() >= kPayloadHashAt + digest.size() &&
         std::equal(digest.begin(), digest.end(), evidence.begin() + kPayloadHashAt);
}

}  // namespace

HostRuns run_host(const std::string &pin, std::chrono::milliseconds duration, int signs_per_run) {
  HostRuns out;
  const auto until = Clock::now() + duration;
  auto timed = [&](test::HostProcess &host, const Json &req) {
    const auto start = Clock::now();
    Json r = host.request(req);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    out.longest_wait_ms = std::max<long long>(out.longest_wait_ms, ms);
    return r;
  };
  // Both limits are tested only between runs, so a run begun just before the deadline still makes
  // all its signatures.
  while (Clock::now() < until && out.failures.size() < 3) {
    test::HostProcess host;
    ++out.runs;
    const Json login = timed(host, {{"op", "login"}, {"pin", pin}});
    if (login["ok"] != true) {
      out.failures.push_back("run " + std::to_string(out.runs) + " login: " + login.dump());
      continue;
    }
    const Bytes key = b64(login["public_key_raw_base64"]);
    for (int i = 0; i < signs_per_run; ++i) {
      Bytes digest(32);
      for (std::size_t j = 0; j < digest.size(); ++j) {
        // Run 1's second digest starts at 31 + 7 + 0 = 38 and counts up by one per byte, wrapping
        // at 256.
        digest[j] =
            static_cast<std::uint8_t>(out.runs * 31 + static_cast<unsigned long>(i) * 7 + j);
      }
      const Json r = timed(
          host, {{"op", "sign"}, {"digest_sha256_base64", hexra::host::base64_encode(digest)}});
      const Bytes evidence = b64(r["evidence_base64"]);
      if (r["ok"] != true || !carries(evidence, digest) ||
          !test::verifies_raw_sha256(key, evidence, b64(r["signature_base64"]))) {
        out.failures.push_back("run " + std::to_string(out.runs) + " sign " +
                               std::to_string(i + 1) + ": " + r.dump());
        // Leaves only the signing loop: the host is still finished below, where a nonzero exit
        // code adds a second failure.
        break;
      }
      ++out.signatures;
    }
    if (const int code = host.finish(); code != 0) {
      out.failures.push_back("run " + std::to_string(out.runs) + " exit " + std::to_string(code) +
                             ": " + host.log());
    }
  }
  return out;
}

}  // namespace hexra::stress
