// The engine client's tests: the engine objects against the scripted device.
// Every test starts with a reset device (buffer filled with 0xEE, nothing
// queued); the helpers queue acknowledgements and final replies and read the
// recorded requests back. Expected frame values are written in the tests
// themselves, never taken from the library's layout table.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hexra/engine.h"
#include "scripted_device.h"
#include "scripted_glue.h"

namespace hexra::engine_test {

using Bytes = std::vector<std::uint8_t>;
using hexra::test::Request;
using hexra::test::ScriptedDevice;

// n bytes counting up from `start` (wrapping), easy to tell apart in a diff.
inline Bytes pattern(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

inline std::uint32_t u32_at(const Bytes &frame, std::size_t off) {
  return static_cast<std::uint32_t>(frame.at(off) | (frame.at(off + 1) << 8) |
                                    (frame.at(off + 2) << 16)) |
         (static_cast<std::uint32_t>(frame.at(off + 3)) << 24);
}

inline Bytes slice(const Bytes &b, std::size_t off, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(off),
               b.begin() + static_cast<std::ptrdiff_t>(off + n));
}

// What one request must look like on the wire.
struct FrameShape {
  std::uint8_t feature;
  std::uint8_t sub;
  std::size_t total;
  std::uint16_t reply;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev().reset();
    hexra::test::reset_glue();
  }

  static ScriptedDevice &dev() { return ScriptedDevice::instance(); }
  static const std::vector<Request> &sent() { return dev().requests(); }
  static const Bytes &frame(std::size_t i) { return sent().at(i).frame; }

  // n exchanges answered with an empty reply (status 0).
  static void ack(std::size_t n = 1) {
    for (std::size_t i = 0; i < n; ++i) dev().reply({});
  }
  // The final's 73-byte reply: [6] reported length, [7..70] the result bytes.
  static void result(std::uint8_t reported, const Bytes &bytes) {
    Bytes r(73, 0);
    r[0] = 73;
    r[2] = 0xEF;
    r[6] = reported;
    for (std::size_t i = 0; i < bytes.size() && i < 64; ++i) r[7 + i] = bytes[i];
    dev().reply_raw(std::move(r));
  }

  // Request i: command 0xEF, the shape's header and length, its reply length, a valid CRC.
  static void expect_shape(std::size_t i, const FrameShape &s) {
    ASSERT_LT(i, sent().size());
    const Request &r = sent()[i];
    SCOPED_TRACE(::testing::Message() << "request " << i);
    EXPECT_EQ(r.frame.size(), s.total);
    EXPECT_EQ(r.frame.at(2), 0xEF);
    EXPECT_EQ(r.feature, s.feature);
    EXPECT_EQ(r.sub, s.sub);
    EXPECT_EQ(r.frame.at(5), 0);
    EXPECT_EQ(r.expected, s.reply);
    EXPECT_TRUE(r.crc_ok);
  }
};

}  // namespace hexra::engine_test
