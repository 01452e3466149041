// The one-shot execution and the device lock seen through the command
// interface, with a second real process holding the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture.h"
#include "child_process.h"
#include "hexra/link.h"
#include "sim_fixture.h"

namespace {

using hexra::test::Simulator;
using hexra::test::unique_serial;
using Clock = std::chrono::steady_clock;

const std::string kLinkTool = HEXRA_BUILD_DIR "/tools/hexra-link";

// Builds a fresh 8-byte request, with the checksum computed last, once the header is in place. The
// 0xFE and 0x01 given here are the cmdcode and feature that the failure log below prints.
std::uint8_t *echo_request() {
  std::uint8_t *f = cmd_buf_ptr_get();
  cmd_header_init(f, 8, HEXRA_FRAME_CMD_CODE, 0xFE, 0x01);
  cmd_crc_calc(f);
  return f;
}

// A second process that opens the device with hexra-link and keeps it open.
class Holder {
 public:
  explicit Holder(int seconds) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = hexra::test::spawn_process({kLinkTool, "hold", std::to_string(seconds)}, {}, -1, fds[1],
                                      -1);
    // The parent has to drop its copy of the write end. Otherwise the pipe would stay open after
    // the child exits, and holding() would block instead of seeing the end of the output.
    close(fds[1]);
    out_ = fds[0];
  }
  // Waits until the holder says it has the device.
  bool holding() {
    std::string got;
    char c;
    // Reads byte by byte to stop right after the first newline. Output that ends before a full
    // line gives false, and so does a first line that does not begin with "holding ".
    while (read(out_, &c, 1) == 1) {
      got += c;
      if (c == '\n') return got.rfind("holding ", 0) == 0;
    }
    return false;
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not signal a process id that the system
    // may have given to another process.
    pid_ = -1;
    return hexra::test::exit_code_of(status);
  }
  ~Holder() {
    if (pid_ > 0) {
      // Reached when a test ends without wait(). The signal comes before waitpid, which would
      // otherwise sit out the rest of the hold time.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class OneShot : public ::testing::Test {
 protected:
  // Members are built in declaration order, so serial_ has to stay declared before sim_, which
  // takes it as an argument.
  OneShot() : serial_(unique_serial("OS")), sim_({"--serial", serial_}) {}
  void SetUp() override {
    ASSERT_EQ(vorn_start("oneshot_test"), 0u);
    // The tests rely on vorn_start having put the simulated device into the global serial_number.
    // The serial is widened character by character for the comparison, which suits plain ASCII.
    ASSERT_EQ(std::wstring(serial_number), std::wstring(serial_.begin(), serial_.end()));
  }
  std::string serial_;
  Simulator sim_;
};

TEST_F(OneShot, ExchangesOneFrameAndClosesAgain) {
  // Repeating the call shows that each execution leaves the device in a state from which the next
  // can open it again.
  for (int round = 0; round < 3; ++round) {
    const hexra::test::Streams streams = hexra::test::capture_streams(
        [] { EXPECT_EQ(puf_cmd_execution(echo_request(), 8), SUCCESS); });
    EXPECT_EQ(streams.out, "") << "nothing on the application's standard output";
    const std::string &out = streams.err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(cmd_iface_is_open(), 0);
  }
  // Closed means unlocked: another process gets the device at once.
  Holder other(0);
  EXPECT_TRUE(other.holding());
  EXPECT_EQ(other.wait(), 0);
}

TEST_F(OneShot, ExchangeFailureIsLoggedAndTheDeviceClosed) {
  // The 7 passed to the simulator is the status expected back from the call and in the log line as
  // ret = 7.
  ASSERT_EQ(sim_.ctl("fail " + serial_ + " 1 7").exit_code, 0);
  vorn_status_t st = SUCCESS;
  const hexra::test::Streams streams =
      hexra::test::capture_streams([&] { st = puf_cmd_execution(echo_request(), 8); });
  EXPECT_EQ(streams.out, "") << "nothing on the application's standard output";
  const std::string &out = streams.err;
  EXPECT_EQ(st, 7u);
  EXPECT_EQ(out,
            "[app_err]puf_cmd_execution: cmd_execution failed, ret = 7 (cmdcode 0xfe feature 0x01 "
            "tx 8 rx 8)\n");
  EXPECT_EQ(cmd_iface_is_open(), 0);
}

TEST_F(OneShot, OpenFailureIsLoggedWithItsStatus) {
  // Unplugged only after SetUp has selected the device, so serial_number still names it and the
  // failure comes at the opening step.
  ASSERT_EQ(sim_.ctl("unplug " + serial_).exit_code, 0);
  vorn_status_t st = SUCCESS;
  const hexra::test::Streams streams =
      hexra::test::capture_streams([&] { st = puf_cmd_execution(echo_request(), 8); });
  EXPECT_EQ(streams.out, "") << "nothing on the application's standard output";
  const std::string &out = streams.err;
  EXPECT_EQ(st, E_IO_OPEN);
  EXPECT_EQ(out, "[app_err]puf_cmd_execution: vorn_cmd_iface_init failed, ret = 14\n");
  // The device is still unplugged, yet the result is E_IO_ARG and not E_IO_OPEN: the missing frame
  // is noticed before any attempt to open.
  EXPECT_EQ(puf_cmd_execution(nullptr, 8), E_IO_ARG);
}

TEST_F(OneShot, InterfaceWaitsForAnotherProcessThenGetsTheDevice) {
  Holder other(2);
  ASSERT_TRUE(other.holding());
  const auto start = Clock::now();
  ASSERT_EQ(vorn_cmd_iface_init(serial_number), SUCCESS);
  // The bound is well below the two seconds of the hold, because part of that time may have passed
  // before the clock was started.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(cmd_execution(echo_request(), 8), SUCCESS);
  // Unlike the one-shot call, an interface opened by hand stays open after the exchange and has to
  // be closed here.
  EXPECT_EQ(vorn_cmd_iface_deinit(), SUCCESS);
  EXPECT_EQ(other.wait(), 0);
}

// Waits out the whole 50-second lock.
using SlowOneShot = OneShot;
// The alias gives this test a suite name of its own on the same fixture, so a test filter can
// leave it out.
TEST_F(SlowOneShot, BusyDeviceIsReportedAfterTheWholeWait) {
  // 90 seconds outlast the 50-second limit, so the device cannot come free during the wait.
  Holder other(90);
  ASSERT_TRUE(other.holding());
  const auto start = Clock::now();
  vorn_status_t st = SUCCESS;
  const hexra::test::Streams streams =
      hexra::test::capture_streams([&] { st = puf_cmd_execution(echo_request(), 8); });
  EXPECT_EQ(streams.out, "") << "nothing on the application's standard output";
  const std::string &out = streams.err;
  const auto waited = Clock::now() - start;
  EXPECT_EQ(st, E_BUSY);
  EXPECT_EQ(out, "[app_err]puf_cmd_execution: device is in use by another process, ret = 5\n");
  EXPECT_GE(waited, std::chrono::seconds(49));
  EXPECT_EQ(cmd_iface_is_open(), 0);
}

}  // namespace
