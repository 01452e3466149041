// The command interface and exchange of libhexra against a simulated HSM,
// through the unmodified library and the simulator's hidapi.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/hex.h"
#include "hexra/link.h"
#include "sim_fixture.h"

namespace {

using hexra::test::Simulator;
using hexra::test::unique_serial;

constexpr std::uint8_t kDiag = 0xFE, kEcho = 0x01, kSized = 0x02;
constexpr std::uint8_t kSentinel = 0xA5;

std::wstring wide(const std::string &s) { return {s.begin(), s.end()}; }

// Builds a request in the shared buffer; the rest of the buffer is set to a
// sentinel so a test can see how far a reply was written.
std::uint8_t *request(std::uint8_t feature, std::uint8_t sub,
                      const std::vector<std::uint8_t> &payload) {
  std::uint8_t *f = cmd_buf_ptr_get();
  std::memset(f, kSentinel, HEXRA_FRAME_BUF_SIZE);
  const auto len = static_cast<uint32_t>(HEXRA_FRAME_MIN_SIZE + payload.size());
  cmd_header_init(f, len, HEXRA_FRAME_CMD_CODE, feature, sub);
  if (!payload.empty()) std::memcpy(f + HEXRA_FRAME_HDR_SIZE, payload.data(), payload.size());
  cmd_crc_calc(f);
  return f;
}

std::uint8_t *sized_reply_request(std::uint16_t n) {
  return request(kDiag, kSized,
                 {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)});
}

std::size_t first_sentinel_run(const std::uint8_t *f) {
  std::size_t i = HEXRA_FRAME_BUF_SIZE;
  while (i > 0 && f[i - 1] == kSentinel) --i;
  return i;  // bytes before the trailing run of sentinels
}

using hexra::client::to_hex;

class Exchange : public ::testing::Test {
 protected:
  Exchange() : serial_(unique_serial("EX")), sim_({"--serial", serial_}) {}
  void SetUp() override {
    wserial_ = wide(serial_);
    ASSERT_EQ(vorn_cmd_iface_init(wserial_.c_str()), SUCCESS);
    ASSERT_EQ(cmd_iface_is_open(), 1);
  }
  void TearDown() override {
    if (cmd_iface_is_open()) {
      EXPECT_EQ(vorn_cmd_iface_deinit(), SUCCESS);
    }
  }
  std::string ctl(const std::string &cmd) {
    auto r = sim_.ctl(cmd);
    EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.output;
    return r.output;
  }
  std::string serial_;
  std::wstring wserial_;
  Simulator sim_;
};

TEST_F(Exchange, TalksToTheSimulatedHidapi) {
  using version_fn = const char *(*)();
  auto fn = reinterpret_cast<version_fn>(dlsym(RTLD_DEFAULT, "hid_version_str"));
  ASSERT_NE(fn, nullptr);
  EXPECT_TRUE(std::string(fn()).ends_with("-hidsim")) << fn();
}

TEST_F(Exchange, EchoRoundTripsAcrossReportBoundaries) {
  // 57 payload bytes make a 65-byte frame: two reports out, two back.
  for (std::size_t n : {0u, 1u, 56u, 57u, 200u}) {
    std::vector<std::uint8_t> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const auto before = ctl("stats " + serial_);
    std::uint8_t *f = request(kDiag, kEcho, payload);
    const auto len = static_cast<std::uint16_t>(8 + n);
    ASSERT_EQ(cmd_execution(f, len), SUCCESS) << n;
    EXPECT_EQ(f[0] | (f[1] << 8), len);
    EXPECT_EQ(f[2], 0xEF);
    EXPECT_EQ(f[3], kDiag);
    EXPECT_EQ(f[5], 0);
    EXPECT_TRUE(n == 0 || std::memcmp(f + 6, payload.data(), n) == 0);
    EXPECT_EQ(cmd_crc_check(f), SUCCESS);
    if (n == 57) {
      // reports_in counts whole reports: a 65-byte frame is exactly two.
      auto count = [](const std::string &s) {
        auto p = s.find("reports_in=");
        return std::stoul(s.substr(p + 11));
      };
      EXPECT_EQ(count(ctl("stats " + serial_)) - count(before), 2u);
    }
  }
}

TEST_F(Exchange, ReadsWholeReportsUpToExpected) {
  struct Case {
    std::uint16_t reply_len, expected;
    std::size_t written;
  };
  const Case cases[] = {
      {64, 8, 10},      // 8 bytes out of a 64-byte report; the request's 10 bytes end there
      {128, 100, 128},  // two whole reports
      {456, 456, 512},  // a full TOLK-sized reply
      {64, 64, 64},
  };
  for (const auto &c : cases) {
    std::uint8_t *f = sized_reply_request(c.reply_len);
    ASSERT_EQ(cmd_execution(f, c.expected), SUCCESS) << c.reply_len;
    EXPECT_EQ(first_sentinel_run(f), c.written) << c.reply_len << "/" << c.expected;
    EXPECT_EQ(f[5], 0);
  }
  // With expected 8 the request's CRC bytes just past the first 8 stay.
  std::uint8_t *f = sized_reply_request(64);
  const std::uint8_t crc_lo = f[8], crc_hi = f[9];
  ASSERT_EQ(cmd_execution(f, 8), SUCCESS);
  EXPECT_EQ(f[8], crc_lo);
  EXPECT_EQ(f[9], crc_hi);
}

TEST_F(Exchange, DeviceStatusStopsAfterTheFirstReport) {
  // A two-report reply whose status byte is 7: the second report is never read.
  std::vector<std::uint8_t> reply(128, 0x11);
  reply[0] = 128;
  reply[1] = 0;
  reply[2] = 0xEF;
  reply[5] = 0x07;
  ctl("script " + serial_ + " " + to_hex(reply));
  std::uint8_t *f = request(kDiag, kEcho, {});
  EXPECT_EQ(cmd_execution(f, 128), 7u);
  EXPECT_EQ(first_sentinel_run(f), 64u);

  // The unread report is still queued on this handle; a fresh open starts clean.
  ASSERT_EQ(vorn_cmd_iface_deinit(), SUCCESS);
  ASSERT_EQ(vorn_cmd_iface_init(wserial_.c_str()), SUCCESS);
  ctl("fail " + serial_ + " 1 0xC8");
  f = request(kDiag, kEcho, {});
  EXPECT_EQ(cmd_execution(f, 8), 0xC8u);
}

// Replies of an exchange that was given up on (the rest of a reply whose
// status ended the read, a reply that came after the read timed out) are not
// taken for the next request's reply on the same handle.
TEST_F(Exchange, LeftoverRepliesOfAnAbandonedExchangeAreDropped) {
  std::vector<std::uint8_t> reply(128, 0x11);
  reply[0] = 128;
  reply[2] = 0xEF;
  reply[5] = 0x07;
  ctl("script " + serial_ + " " + to_hex(reply));
  EXPECT_EQ(cmd_execution(request(kDiag, kEcho, {}), 128), 7u);
  // Leftovers that arrived by the next request are dropped; one still on its
  // way then would be taken for that request's reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::uint8_t *f = request(kDiag, kEcho, {0x21});
  ASSERT_EQ(cmd_execution(f, 9), SUCCESS);
  EXPECT_EQ(f[6], 0x21);

  setenv("HEXRA_SIM_READ_TIMEOUT_MS", "200", 1);
  ctl("delay " + serial_ + " 500");
  EXPECT_EQ(cmd_execution(request(kDiag, kEcho, {0x22}), 9), E_IO_READ);
  ctl("delay " + serial_ + " 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the late reply is queued
  f = request(kDiag, kEcho, {0x23});
  ASSERT_EQ(cmd_execution(f, 9), SUCCESS);
  EXPECT_EQ(f[6], 0x23);
  unsetenv("HEXRA_SIM_READ_TIMEOUT_MS");
}

TEST_F(Exchange, SimulatorStatusesForUnknownFeatures) {
  std::uint8_t *f = request(0x77, 0x01, {});
  EXPECT_EQ(cmd_execution(f, 8), 0xF0u);
}

TEST_F(Exchange, BadRepliesEndInStatusesNotCrashes) {
  setenv("HEXRA_SIM_READ_TIMEOUT_MS", "300", 1);

  ctl("drop " + serial_);
  EXPECT_EQ(cmd_execution(request(kDiag, kEcho, {}), 8), E_IO_READ);

  // Cut after 70 bytes of a 456-byte reply: the 6 bytes beyond the first
  // report arrive as a short report, then nothing.
  ctl("short " + serial_ + " 70");
  std::uint8_t *f = sized_reply_request(456);
  EXPECT_EQ(cmd_execution(f, 456), E_IO_READ);
  EXPECT_EQ(first_sentinel_run(f), 70u);

  // Random bytes: any status, but never a write past the reply window.
  for (int i = 0; i < 20; ++i) {
    ctl("garbage " + serial_);
    f = request(kDiag, kEcho, {});
    (void)cmd_execution(f, HEXRA_FRAME_BUF_SIZE);
  }

  // The link still works afterwards.
  f = request(kDiag, kEcho, {1, 2, 3});
  EXPECT_EQ(cmd_execution(f, 11), SUCCESS);
  unsetenv("HEXRA_SIM_READ_TIMEOUT_MS");
}

TEST_F(Exchange, RefusesArgumentsBeyondTheSharedBuffer) {
  std::uint8_t *f = request(kDiag, kEcho, {});
  EXPECT_EQ(cmd_execution(f, HEXRA_FRAME_BUF_SIZE + 1), E_IO_ARG);
  EXPECT_EQ(cmd_execution(nullptr, 8), E_IO_ARG);
  f[0] = 0xFF;
  f[1] = 0xFF;  // a length field far beyond the buffer is not sent
  EXPECT_EQ(cmd_execution(f, 8), E_IO_ARG);
}

TEST_F(Exchange, UnplugEndsTheExchangeAndCloseStillWorks) {
  ctl("unplug " + serial_);
  const vorn_status_t st = cmd_execution(request(kDiag, kEcho, {}), 8);
  EXPECT_TRUE(st == E_IO_WRITE || st == E_IO_READ) << st;
  EXPECT_EQ(vorn_cmd_iface_deinit(), SUCCESS);
  EXPECT_EQ(vorn_cmd_iface_deinit(), E_UNINIT);
  ctl("replug " + serial_);
  ASSERT_EQ(vorn_cmd_iface_init(wserial_.c_str()), SUCCESS);
  EXPECT_EQ(cmd_execution(request(kDiag, kEcho, {9}), 9), SUCCESS);
}

TEST_F(Exchange, OpeningTwiceKeepsTheOpenInterface) {
  EXPECT_EQ(vorn_cmd_iface_init(wserial_.c_str()), E_INVALID);
  EXPECT_EQ(cmd_iface_is_open(), 1);
  EXPECT_EQ(cmd_execution(request(kDiag, kEcho, {}), 8), SUCCESS);
}

// ---- opening the interface -------------------------------------------------

std::string lock_path(const std::string &name) { return "/tmp/hexra-" + name + ".lock"; }

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> read_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(InterfaceOpen, NoDeviceTriesEachIdPairOnceThenReleasesTheLock) {
  const std::string present = unique_serial("PR");
  const std::string absent = unique_serial("AB");
  Simulator sim({"--serial", present});
  const std::string trace = sim.dir() + "/trace.log";
  setenv("HEXRA_SIM_TRACE", trace.c_str(), 1);
  const std::wstring w = wide(absent);
  EXPECT_EQ(vorn_cmd_iface_init(w.c_str()), E_IO_OPEN);
  unsetenv("HEXRA_SIM_TRACE");
  EXPECT_EQ(cmd_iface_is_open(), 0);

  std::vector<std::string> opens;
  for (const auto &l : read_lines(trace)) {
    if (l.rfind("open ", 0) == 0) opens.push_back(l);
  }
  ASSERT_EQ(opens.size(), hexra_usb_id_count);
  for (uint32_t i = 0; i < hexra_usb_id_count; ++i) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04X:%04X", hexra_usb_ids[i][0], hexra_usb_ids[i][1]);
    EXPECT_EQ(opens[i], "open " + std::string(ids) + " " + absent + " fail");
  }

  // Nothing stays held: another handle takes the lock at once.
  vorn_mutex_t *m = nullptr;
  ASSERT_EQ(vorn_hal_create_mutex(&m, absent.c_str()), SUCCESS);
  EXPECT_EQ(vorn_hal_lock_mutex(m), SUCCESS);
  EXPECT_EQ(vorn_hal_destroy_mutex(m), SUCCESS);
}

TEST(InterfaceOpen, SerialTooLongForTheLockNameTouchesNothing) {
  setlocale(LC_ALL, "C.UTF-8");
  const std::string sixteen = "Q" + std::to_string(getpid()) + "XXXXXXXXXXXXXXXX";
  const std::string name = sixteen.substr(0, 16);
  const std::wstring w = wide(name);
  EXPECT_EQ(vorn_cmd_iface_init(w.c_str()), E_INVALID);
  EXPECT_FALSE(exists(lock_path(name)));
  EXPECT_EQ(cmd_iface_is_open(), 0);

  // Fifteen bytes in the locale's encoding is the longest usable name; a
  // non-ASCII character counts by its encoded length.
  const std::wstring accented = L"\u00e9" + wide(name.substr(0, 14));  // 2 + 14 bytes
  EXPECT_EQ(vorn_cmd_iface_init(accented.c_str()), E_INVALID);
}

}  // namespace
