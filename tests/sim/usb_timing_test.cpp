// The simulator's timing options against raw hidapi: under --usb-timing
// full-speed every report takes its direction's next 1 ms frame, and
// --device-time holds the reply of the named command only. Lower bounds only:
// the machine may be slow, never fast.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_fixture.h"

namespace {

using hexra::test::Simulator;
using hexra::test::unique_serial;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kDiag = 0xFE;
constexpr std::uint8_t kEcho = 0x01;
constexpr std::uint8_t kSized = 0x02;
constexpr std::uint8_t kTolk = 0x15;
constexpr std::uint8_t kTolkGetInfo = 0x01;
constexpr int kReplyMs = 5000;

std::uint16_t crc16(const Bytes &data) {
  std::uint16_t crc = 0;
  for (std::uint8_t byte : data) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

Bytes frame(std::uint8_t feature, std::uint8_t sub, const Bytes &payload = {}) {
  std::size_t length = payload.size() + 8;
  Bytes f{static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          0xEF,
          feature,
          sub,
          0};
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint16_t crc = crc16(f);
  f.push_back(static_cast<std::uint8_t>(crc));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

std::size_t reports(std::size_t bytes) { return (bytes + 63) / 64; }

Bytes echo_frame(std::size_t payload) { return frame(kDiag, kEcho, Bytes(payload, 0x5A)); }
Bytes sized_frame(std::uint16_t total) {
  return frame(kDiag, kSized,
               {static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8)});
}

// One device on a simulator started with `options`, opened through hidapi.
class UsbTimingTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options) {
    serial_ = unique_serial("UT");
    options.insert(options.end(), {"--serial", serial_});
    sim_.emplace(std::move(options));
    hid_device_info *devices = hid_enumerate(0, 0);
    ASSERT_NE(devices, nullptr);
    dev_ = hid_open_path(devices->path);
    hid_free_enumeration(devices);
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    if (dev_ != nullptr) hid_close(dev_);
  }

  // Sends the frame's reports back to back and reads the whole reply; returns
  // the reply frame (empty when it did not come).
  Bytes exchange(const Bytes &request) {
    for (std::size_t offset = 0; offset < request.size(); offset += 64) {
      Bytes report(65, 0);
      std::size_t n = std::min<std::size_t>(64, request.size() - offset);
      std::copy_n(request.begin() + static_cast<std::ptrdiff_t>(offset), n, report.begin() + 1);
      if (hid_write(dev_, report.data(), report.size()) != 65) return {};
    }
    Bytes reply;
    std::size_t expected = 0;
    do {
      Bytes report(64);
      if (hid_read_timeout(dev_, report.data(), report.size(), kReplyMs) != 64) return {};
      if (reply.empty()) expected = report[0] | std::size_t{report[1]} << 8;
      reply.insert(reply.end(), report.begin(), report.end());
    } while (reply.size() < expected);
    reply.resize(expected);
    return reply;
  }

  // How long `count` exchanges of the request take, each checked for a reply
  // of `reply_length` bytes and status `status`.
  milliseconds timed(const Bytes &request, std::size_t reply_length, int count = 1,
                     std::uint8_t status = 0) {
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      Bytes reply = exchange(request);
      EXPECT_EQ(reply.size(), reply_length);
      if (reply.size() > 5) {
        EXPECT_EQ(reply[5], status);
      }
    }
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
  }

  // reports_in + reports_out of the device's stats.
  std::uint64_t reports_moved() {
    const std::string out = sim_->ctl("stats " + serial_).output;
    std::uint64_t sum = 0;
    for (const char *name : {" reports_in=", " reports_out="}) {
      std::size_t at = out.find(name);
      if (at == std::string::npos) {
        ADD_FAILURE() << out;
        return 0;
      }
      sum += std::stoull(out.substr(at + std::strlen(name)));
    }
    return sum;
  }

  std::string serial_;
  std::optional<Simulator> sim_;
  hid_device *dev_ = nullptr;
};

TEST_F(UsbTimingTest, FullSpeedTakesOneMillisecondPerReportEachWay) {
  start({"--usb-timing", "full-speed"});
  struct Case {
    const char *what;
    Bytes request;
    std::size_t reply_length;
  };
  const Case cases[] = {
      {"one report each way", echo_frame(0), 8},
      {"ten reports each way", echo_frame(600), 608},
      {"one report in, 37 out", sized_frame(2368), 2368},
      {"37 reports in, 37 out", echo_frame(2360), 2368},
  };
  constexpr int kRounds = 3;
  for (const Case &c : cases) {
    std::uint64_t before = reports_moved();
    milliseconds took = timed(c.request, c.reply_length, kRounds);
    std::uint64_t moved = reports_moved() - before;
    std::uint64_t per_round = reports(c.request.size()) + reports(c.reply_length);
    EXPECT_EQ(moved, kRounds * per_round) << c.what;
    EXPECT_GE(took, milliseconds(kRounds * per_round)) << c.what;
  }
}

// A long request written all at once is paced too: its reports queue up on the
// way in, and the reply starts only after the last one is through.
TEST_F(UsbTimingTest, RequestsPipelinedOnOneConnectionStayInOrderAndPaced) {
  start({"--usb-timing", "full-speed"});
  const Bytes first = echo_frame(1000);   // 16 reports each way
  const Bytes second = sized_frame(700);  // 1 in, 11 out
  Bytes both = first;
  both.resize(reports(first.size()) * 64, 0);  // each frame starts a report
  both.insert(both.end(), second.begin(), second.end());
  auto t0 = Clock::now();
  for (std::size_t offset = 0; offset < both.size(); offset += 64) {
    Bytes report(65, 0);
    std::size_t n = std::min<std::size_t>(64, both.size() - offset);
    std::copy_n(both.begin() + static_cast<std::ptrdiff_t>(offset), n, report.begin() + 1);
    ASSERT_EQ(hid_write(dev_, report.data(), report.size()), 65);
  }
  // Requests are written without gaps, so the two frames' reports share the
  // way in (17 ms) and the replies share the way out (27 ms); the first reply
  // report cannot leave before the first request is in.
  std::vector<std::size_t> lengths;
  for (int reply = 0; reply < 2; ++reply) {
    Bytes report(64);
    ASSERT_EQ(hid_read_timeout(dev_, report.data(), report.size(), kReplyMs), 64);
    std::size_t length = report[0] | std::size_t{report[1]} << 8;
    lengths.push_back(length);
    for (std::size_t i = 1; i < reports(length); ++i) {
      ASSERT_EQ(hid_read_timeout(dev_, report.data(), report.size(), kReplyMs), 64);
    }
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1008, 700}));
  EXPECT_GE(Clock::now() - t0, milliseconds(16 + 16 + 11));
}

TEST_F(UsbTimingTest, DeviceTimeHoldsTheNamedCommandOnly) {
  constexpr milliseconds kHeld{300};
  start({"--device-time", "0xFE:0x01=300ms", "--device-time", "tolk-info=300000us"});
  EXPECT_GE(timed(echo_frame(10), 18), kHeld);
  EXPECT_GE(timed(frame(kTolk, kTolkGetInfo), 456), kHeld);
  // The other sub-command of the same feature is not held.
  EXPECT_LT(timed(sized_frame(64), 64), kHeld);
  // What benchmarks add to the reports for their floor.
  EXPECT_EQ(sim_->ctl("timing " + serial_).output, "usb=none device_us=600000\n");
}

TEST_F(UsbTimingTest, DeviceTimeOnAFeatureCoversEverySubCommand) {
  constexpr milliseconds kHeld{200};
  start({"--usb-timing", "full-speed", "--device-time", "0xFE=200ms"});
  EXPECT_GE(timed(echo_frame(10), 18), kHeld + milliseconds(2));
  EXPECT_GE(timed(sized_frame(128), 128), kHeld + milliseconds(3));
  // A fault that answers in the handler's place costs no device time.
  ASSERT_EQ(sim_->ctl("fail " + serial_ + " 1 0x42").exit_code, 0);
  timed(echo_frame(10), 8, 1, 0x42);
  EXPECT_EQ(sim_->ctl("timing " + serial_).output, "usb=full-speed device_us=400000\n");
}

// Faults still act under the model: a delay adds to the floor, fail answers,
// an armed unplug cuts the device off mid-frame.
TEST_F(UsbTimingTest, FaultsWorkUnderFullSpeed) {
  start({"--usb-timing", "full-speed"});
  ASSERT_EQ(sim_->ctl("delay " + serial_ + " 100").exit_code, 0);
  EXPECT_GE(timed(echo_frame(0), 8), milliseconds(102));
  ASSERT_EQ(sim_->ctl("delay " + serial_ + " 0").exit_code, 0);
  ASSERT_EQ(sim_->ctl("fail " + serial_ + " 1 0x42").exit_code, 0);
  timed(echo_frame(100), 8, 1, 0x42);
  ASSERT_EQ(sim_->ctl("unplug-after " + serial_ + " 1").exit_code, 0);
  Bytes report(65, 0);
  Bytes request = echo_frame(100);
  std::copy_n(request.begin(), 64, report.begin() + 1);
  ASSERT_EQ(hid_write(dev_, report.data(), report.size()), 65);
  std::copy_n(request.begin() + 64, request.size() - 64, report.begin() + 1);
  hid_write(dev_, report.data(), report.size());  // the unplug takes its place
  Bytes reply(64);
  EXPECT_EQ(hid_read_timeout(dev_, reply.data(), reply.size(), kReplyMs), -1);
}

TEST(UsbTimingOptions, BadValuesAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--usb-timing", "high-speed"},
      {"--usb-timing", ""},
      {"--usb-timing"},
      {"--device-time", "sign"},
      {"--device-time", "=15ms"},
      {"--device-time", "sing=15ms"},
      {"--device-time", "sign=15"},
      {"--device-time", "sign=15min"},
      {"--device-time", "sign=-1ms"},
      {"--device-time", "sign=61s"},
      {"--device-time", "0x100=1ms"},
      {"--device-time", "0x15:=1ms"},
      {"--device-time", "21:16=1ms"},
  };
  for (const auto &args : cases) {
    std::vector<std::string> argv{hexra::test::simulator_binary(), "serve",    "--dir",
                                  "/tmp/hexra-sim-never-made",     "--serial", "AB12"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = hexra::test::run_process(argv, {}, {}, std::chrono::seconds(10));
    std::string what = args.front() + " " + args.back();
    EXPECT_EQ(result.exit_code, 2) << what << ": " << result.err;
    EXPECT_NE(result.err.find(args.front()), std::string::npos) << what << ": " << result.err;
  }
}

}  // namespace
