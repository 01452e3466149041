// The fixture base of the protocol tests: every test starts with a reset
// scripted device (nothing queued, nothing recorded), and the helpers read
// back what the commands sent. A test's own fixture derives from it and, when
// it overrides SetUp, calls ScriptedDeviceTest::SetUp() first.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scripted_device.h"

namespace hexra::tolk_test {

using hexra::test::ScriptedDevice;

class ScriptedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { dev().reset(); }

  static ScriptedDevice &dev() { return ScriptedDevice::instance(); }

  // The payload of the i-th request the device received.
  static const std::vector<std::uint8_t> &sent(std::size_t i = 0) {
    return dev().requests().at(i).payload;
  }

  // The device received exactly one request: `sub` of feature 0x15 without
  // payload (an 8-byte frame with its CRC), asking for the 456-byte reply.
  static void expect_payloadless(std::uint8_t sub) {
    ASSERT_EQ(dev().requests().size(), 1u);
    const auto &req = dev().requests()[0];
    EXPECT_EQ(req.sub, sub);
    EXPECT_EQ(req.feature, 0x15);
    EXPECT_EQ(req.frame.size(), 8u);
    EXPECT_TRUE(req.crc_ok);
    EXPECT_EQ(req.expected, 456);
  }
};

}  // namespace hexra::tolk_test
