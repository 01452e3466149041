// The signing host's memory after a login: the PIN text only in the signer
// session's cache (one copy), and neither the PIN nor its hash anywhere else
// (freed request bodies, parsed JSON, the shared frame buffer, stack
// leftovers); the session token once, in the live session, and nothing of
// the key agreement behind it. A PIN the device refused and a dropped
// session leave nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "device_secrets.h"
#include "host_process.h"
#include "pin_traces.h"
#include "provision.h"
#include "sim_fixture.h"

namespace hexra::secrets_test {
namespace {

using Json = nlohmann::ordered_json;

const std::string kSkip = "core images of AddressSanitizer processes are too large to search";

Json login(const std::string &pin) { return Json{{"op", "login"}, {"pin", pin}}; }
Json sign_request() {
  return Json{{"op", "sign"},
              {"digest_sha256_base64", hexra::host::base64_encode(Bytes(32, 0x5A))}};
}

class HostCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized_build()) GTEST_SKIP() << kSkip;
    test::provision_device(sim_.dir(), serial_, pin_);
  }

  std::string serial_ = test::unique_serial("SC");
  test::Simulator sim_{{"--serial", serial_}};
  const std::string pin_ = random_pin();
};

// What the signed-in host did before its core image is taken.
struct SignedIn {
  const char *name;
  bool refused_first;  // a login with a wrong PIN before the right one
  bool used;           // a second login (the cache hit) and a signature after it
};

void PrintTo(const SignedIn &s, std::ostream *os) { *os << s.name; }

class HostSignedIn : public HostCore, public ::testing::WithParamInterface<SignedIn> {};

TEST_P(HostSignedIn, HoldsThePinOnlyInTheSessionCache) {
  const std::string refused = random_pin();
  test::HostProcess host(kKeepFreed);
  if (GetParam().refused_first) {
    ASSERT_EQ(host.request(login(refused))["error"], "PIN_INVALID");
  }
  ASSERT_EQ(host.request(login(pin_))["ok"], true) << host.log();
  if (GetParam().used) {
    ASSERT_EQ(host.request(login(pin_))["ok"], true);
    ASSERT_EQ(host.request(sign_request())["ok"], true);
  }

  const CoreImage core = CoreImage::of_process(host.pid());
  EXPECT_EQ(core.find(traces_of(pin_)[0].bytes).size(), 1u)
      << "the signer session caches the PIN once";
  expect_pin_traces(core, pin_, "the signed-in host", 1);
  expect_pin_traces(core, refused, "the refused PIN");
  // The session token lives in the signer session; the key agreement's
  // secret and the keys derived from it end with the login.
  expect_secrets(core,
                 device_secrets(sim_, serial_,
                                {"session_token", "channel_shared", "channel_enc", "channel_mac"}),
                 {{"session_token", 1}}, "the signed-in host");
  EXPECT_EQ(host.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sequences, HostSignedIn,
                         ::testing::Values(SignedIn{"JustLoggedIn", false, false},
                                           SignedIn{"AfterARefusedPin", true, false},
                                           SignedIn{"AfterCacheHitAndSignature", false, true}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(HostCore, DroppedSessionLeavesNoPin) {
  test::HostProcess host(kKeepFreed);
  ASSERT_EQ(host.request(login(pin_))["ok"], true) << host.log();
  // Read before the unplug: the device loses them with its power.
  const auto secrets = device_secrets(sim_, serial_, {"session_token", "channel_shared"});
  ASSERT_EQ(sim_.ctl("unplug " + serial_).exit_code, 0);
  ASSERT_EQ(host.request(sign_request())["error"], "NO_TOKEN_FOUND");  // closes the session

  const CoreImage core = CoreImage::of_process(host.pid());
  expect_pin_traces(core, pin_, "the host after its session was dropped");
  expect_secrets(core, secrets, {}, "the host after its session was dropped");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace hexra::secrets_test
