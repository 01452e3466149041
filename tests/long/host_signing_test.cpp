// The signing host over a long recording: one host process signs silently
// many times while the device clock jumps past the signing session's window
// every few thousand signatures, so the host keeps reopening its session.
// Its resident memory and open descriptors must stay flat, every signature
// must verify, and the host must end cleanly (in the sanitizer build that
// includes LeakSanitizer's report at exit).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base64.h"
#include "host_process.h"
#include "p256_key.h"
#include "proc_usage.h"
#include "provision.h"
#include "sim_fixture.h"

namespace hexra::test {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char *kPin = "246810";
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build signs at about 60 per second on two shared cores: a
// tenth of the signatures keeps it within minutes and still crosses the
// window once in the measured run (and once in the warm-up).
constexpr long kSigns = 10'000;
#else
constexpr long kSigns = 100'000;
#endif
constexpr long kFullRun = 100'000;
constexpr long kSignsPerWindow = 5'000;            // signatures between two clock jumps
constexpr long kWarmUp = 1'000;                    // before the first sample, one jump included
constexpr const char *kPastTheWindow = "1900000";  // ms; the window is 30 minutes
// Growth of resident memory allowed from the first sample to the later ones.
// Not checked in the sanitizer build: there the host's resident memory also
// holds AddressSanitizer's quarantine of freed blocks, which fills over a
// run by design, and LeakSanitizer's report at the host's exit (checked
// below) speaks for its memory instead.
constexpr long kRssBoundKib = 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCheckRss = false;
#else
constexpr bool kCheckRss = true;
#endif

// Evidence layout: session id, sequence within it, signature counter, payload hash.
constexpr std::size_t kSessionId = 10, kSequence = 26, kCounter = 46, kPayloadHash = 82;

std::uint32_t be32(const Bytes &b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
         (std::uint32_t{b[off + 2]} << 8) | b[off + 3];
}

Bytes b64(const Json &v) { return *hexra::host::base64_decode(v.get<std::string>()); }

// A digest of its own for every signature: the index in the first bytes.
Bytes digest_for(long i) {
  Bytes d(32, 0x5A);
  for (int b = 0; b < 8; ++b) {
    d[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  }
  return d;
}

struct Signed {
  Bytes evidence, signature;
};

class LongHostSigning : public ::testing::Test {
 protected:
  LongHostSigning() : serial_(unique_serial("LH")), sim_({"--serial", serial_}) {}

  void advance_past_window() {
    const CtlResult r = sim_.ctl("advance " + serial_ + " " + kPastTheWindow);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // One silent signature; false (with the failure reported) when it failed.
  bool sign(HostProcess &host, long i, std::vector<Signed> &out) {
    host.send(
        {{"op", "sign"}, {"digest_sha256_base64", hexra::host::base64_encode(digest_for(i))}});
    const auto r = host.reply(std::chrono::seconds(60));
    if (!r || (*r)["ok"] != true) {
      const std::string log = host.log();
      ADD_FAILURE() << "sign " << i << ": " << (r ? r->dump() : "no reply") << "\nhost log ends:\n"
                    << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
      return false;
    }
    out.push_back({b64((*r)["evidence_base64"]), b64((*r)["signature_base64"])});
    return true;
  }

  std::string serial_;
  Simulator sim_;
};

TEST_F(LongHostSigning, StaysFlatOverManySignaturesAndSessionReopens) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  const Json login = host.request({{"op", "login"}, {"pin", kPin}});
  ASSERT_EQ(login["ok"], true) << login.dump();
  const Pkey key = p256_public_key(b64(login["public_key_raw_base64"]));
  ASSERT_TRUE(key);

  std::vector<Signed> warm, run;
  for (long i = 0; i < kWarmUp; ++i) {
    if (i == kWarmUp / 2) {
      ASSERT_NO_FATAL_FAILURE(advance_past_window());
    }
    ASSERT_TRUE(sign(host, -1 - i, warm));
  }

  RunUsage usage;
  usage.count = kSigns;
  run.reserve(static_cast<std::size_t>(kSigns));
  usage.start = usage_of(host.pid());
  const auto t0 = Clock::now();
  for (long i = 0; i < kSigns; ++i) {
    if (i > 0 && i % kSignsPerWindow == 0) {
      ASSERT_NO_FATAL_FAILURE(advance_past_window());
    }
    if (i == kSigns / 2) usage.middle = usage_of(host.pid());
    ASSERT_TRUE(sign(host, i, run));
  }
  usage.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  usage.end = usage_of(host.pid());
  usage.print("signing host");
  if (kSigns != kFullRun) {
    std::printf("signing host: sanitizer build, %ld signatures instead of %ld\n", kSigns, kFullRun);
  }

  EXPECT_EQ(usage.middle.fds, usage.start.fds);
  EXPECT_EQ(usage.end.fds, usage.start.fds);
  if (kCheckRss) {
    EXPECT_LT(usage.growth_kib(), kRssBoundKib);
  } else {
    std::printf("signing host: resident memory not bounded in the sanitizer build\n");
  }

  // Every signature verifies over its evidence, which carries our digest;
  // the session changes exactly at the clock jumps, and within a session
  // the sequence counts up by one.
  auto session_of = [](const Bytes &ev) {
    std::array<std::uint8_t, 16> id{};
    std::copy_n(ev.begin() + kSessionId, id.size(), id.begin());
    return id;
  };
  std::set<std::array<std::uint8_t, 16>> sessions{session_of(warm.back().evidence)};
  long failures = 0;
  for (long i = 0; i < kSigns; ++i) {
    const Bytes &ev = run[static_cast<std::size_t>(i)].evidence;
    const Bytes &before =
        i == 0 ? warm.back().evidence : run[static_cast<std::size_t>(i - 1)].evidence;
    const Bytes digest = digest_for(i);
    const bool ok =
        ev.size() >= kPayloadHash + 32 &&
        verifies_raw_sha256(key.get(), ev, run[static_cast<std::size_t>(i)].signature) &&
        std::equal(digest.begin(), digest.end(), ev.begin() + kPayloadHash);
    if (!ok) {
      if (++failures <= 5) ADD_FAILURE() << "signature " << i << " does not verify";
      continue;
    }
    const bool jumped = i > 0 && i % kSignsPerWindow == 0;
    EXPECT_EQ(sessions.insert(session_of(ev)).second, jumped) << "signature " << i;
    if (!jumped) {
      EXPECT_EQ(be32(ev, kSequence), be32(before, kSequence) + 1) << "signature " << i;
    }
    EXPECT_GT(be32(ev, kCounter), be32(before, kCounter)) << "signature " << i;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(1 + (kSigns - 1) / kSignsPerWindow));

  // A clean end: exit status 0 (LeakSanitizer exits non-zero on a leak) and
  // no sanitizer report in what the host wrote to standard error.
  EXPECT_EQ(host.finish(), 0);
  const std::string log = host.log();
  for (const char *report : {"LeakSanitizer", "AddressSanitizer", "runtime error:"}) {
    const std::size_t at = log.find(report);
    EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : at, 4000);
  }
}

}  // namespace
}  // namespace hexra::test
