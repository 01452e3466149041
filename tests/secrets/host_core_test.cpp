// The signing host's memory after a login: the PIN text only in the signer
// session's cache (one copy), and neither the PIN nor its hash anywhere else
// (freed request bodies, parsed JSON, the shared frame buffer, stack
// leftovers). A PIN the device refused and a PIN of a dropped session leave
// nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "host_process.h"
#include "pin_traces.h"
#include "provision.h"
#include "sim_fixture.h"

namespace hexra::secrets_test {
namespace {

using Json = nlohmann::ordered_json;

Json sign_request() {
  return Json{{"op", "sign"},
              {"digest_sha256_base64", hexra::host::base64_encode(Bytes(32, 0x5A))}};
}

class HostCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sanitized_build())
      GTEST_SKIP() << "core images of AddressSanitizer processes are too large to search";
    test::provision_device(sim_.dir(), serial_, pin_);
  }
  void ctl(const std::string &cmd) { ASSERT_EQ(sim_.ctl(cmd).exit_code, 0) << cmd; }

  std::string serial_ = test::unique_serial("SC");
  test::Simulator sim_{{"--serial", serial_}};
  std::string pin_ = random_pin();
};

TEST_F(HostCore, SignedInHostHoldsOnlyTheCachedPin) {
  const std::string refused = random_pin();
  test::HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", refused}})["error"], "PIN_INVALID");
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", pin_}})["ok"], true) << host.log();
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", pin_}})["ok"], true);  // the cache hit
  ASSERT_EQ(host.request(sign_request())["ok"], true);

  const CoreImage core = CoreImage::of_process(host.pid());
  EXPECT_EQ(core.find(traces_of(pin_)[0].bytes).size(), 1u)
      << "the signer session caches the PIN once";
  expect_pin_traces(core, pin_, "the signed-in host", 1);
  expect_pin_traces(core, refused, "the refused PIN");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(HostCore, DroppedSessionLeavesNoPin) {
  test::HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", pin_}})["ok"], true) << host.log();
  ASSERT_EQ(host.request(sign_request())["ok"], true);
  ctl("unplug " + serial_);
  ASSERT_EQ(host.request(sign_request())["error"], "NO_TOKEN_FOUND");  // closes the session

  expect_pin_traces(CoreImage::of_process(host.pid()), pin_,
                    "the host after its session was dropped");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace hexra::secrets_test
