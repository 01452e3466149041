// The protocol client end to end: the real libraries, found through
// HEXRA_LIB_DIR and loaded at run time, against a simulated HSM.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "client/tolk_device.h"
#include "client/tolk_error.h"
#include "client/uv_session.h"
#include "sim_fixture.h"

namespace hexra::client {
namespace {

class ClientSim : public ::testing::Test {
 protected:
  // The simulator is a member and therefore already constructed when this runs. HEXRA_SERIAL then
  // directs the client to this test's own device.
  void SetUp() override {
    setenv("HEXRA_LIB_DIR", HEXRA_BUILD_DIR "/hexra/src:" HEXRA_BUILD_DIR "/hexra/tolk", 1);
    setenv("HEXRA_SERIAL", serial.c_str(), 1);
  }
  void TearDown() override { unsetenv("HEXRA_SERIAL"); }

  // Must stay declared before sim, whose initializer reads it.
  std::string serial = hexra::test::unique_serial("CL");
  hexra::test::Simulator sim{{"--serial", serial}};
};

// The steps build on each other: the PIN must be set before a token can be had, the token
// authorizes creating the key, and the signing session needs both PIN and key.
TEST_F(ClientSim, PinSigningSessionAndPinChange) {
  TolkDevice dev;
  DeviceScope scope(dev);
  EXPECT_EQ(dev.usb_serial_utf8(), serial);

  auth_setup(dev, "2468");
  dev.ask_manage(uv_token_for_pin(dev, "2468"), "witness", ASK_ACT_GENERATE);
  EXPECT_EQ(dev.ask_list(), std::vector<std::string>{"witness"});

  SignSession session = open_signing_session(dev, "2468", "witness");
  // The starting number is the device's choice, so later checks are relative to it: the two
  // signatures must carry first and first + 1, leaving first + 2 as the next.
  const std::uint32_t first = session->next_sequence;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(std::string(session->ask_label), "witness");

  const Bytes hash(32, 0x5C);
  const Bytes info = {'p', 'a', 'y'};
  for (std::uint32_t i = 0; i < 2; ++i) {
    const SignResult signed_ = dev.ask_sign_session(session.get(), hash, info);
    EXPECT_EQ(signed_.signature.size(), 64u);
    const EvidenceInfo ev = dev.evidence_parse_v3(signed_.evidence);
    EXPECT_EQ(ev.session_sequence, first + i);
    EXPECT_EQ(Bytes(ev.payload_hash.begin(), ev.payload_hash.end()), hash);
    EXPECT_EQ(ev.payload_info, info);
    EXPECT_EQ(ev.up_policy, UP_POLICY_NONE);
    // Tests a single bit, since auth_mode may have others set as well.
    EXPECT_NE(ev.auth_mode & AUTH_UV_SESSION, 0);
    EXPECT_EQ(std::equal(ev.session_id.begin(), ev.session_id.end(), session->session_id), true);
  }
  EXPECT_EQ(session->next_sequence, first + 2);

  auth_update(dev, "2468", "97531");
  // After the change the old PIN must fail on both paths, the plain token request here and the
  // signing session below, while the new one works on both. The exact retry count is left open.
  try {
    uv_token_for_pin(dev, "2468");
    ADD_FAILURE() << "the old PIN still works";
  } catch (const TolkError &e) {
    EXPECT_EQ(e.tolk_st(), TOLK_UV_REQUIRED);
    EXPECT_TRUE(e.retries().has_value());
  }
  EXPECT_EQ(uv_token_for_pin(dev, "97531").size(), 32u);
  EXPECT_THROW(open_signing_session(dev, "2468", "witness"), TolkError);
  EXPECT_NO_THROW(open_signing_session(dev, "97531", "witness"));
}

// A simulator is running here under a different serial, so open() has to fail because the serial
// does not match. Taking whatever device is attached would make the test fail.
TEST_F(ClientSim, NoDeviceNoOpen) {
  setenv("HEXRA_SERIAL", "NOSUCHDEV", 1);
  TolkDevice dev;
  try {
    dev.open();
    ADD_FAILURE() << "opened";
  } catch (const TolkError &e) {
    EXPECT_STREQ(e.what(),
                 "no Hexra HSM detected (check USB cable / usb_serial.conf when multiple are "
                 "attached)");
  }
  EXPECT_FALSE(dev.is_open());
}

}  // namespace
}  // namespace hexra::client
