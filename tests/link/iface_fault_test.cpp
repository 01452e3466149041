// Opening and closing the command interface where it used to go wrong: an
// empty serial (no device selected yet) and a lock release that fails.
//
// This test program defines flock itself, so libhexra's calls reach it first
// (the program comes first in symbol lookup); armed, it fails one unlock the
// way a broken file system would, without releasing anything.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture.h"
#include "hexra/link.h"
#include "sim_fixture.h"

namespace {
bool g_fail_next_unlock = false;
}  // namespace

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) {
  using flock_fn = int (*)(int, int);
  static const auto real = reinterpret_cast<flock_fn>(dlsym(RTLD_NEXT, "flock"));
  if (operation == LOCK_UN && g_fail_next_unlock) {
    g_fail_next_unlock = false;
    errno = EIO;
    return -1;
  }
  return real(fd, operation);
}

namespace {

using hexra::test::Simulator;
using hexra::test::unique_serial;

std::wstring wide(const std::string &s) { return {s.begin(), s.end()}; }

std::uint8_t *echo_request() {
  std::uint8_t *f = cmd_buf_ptr_get();
  std::memset(f, 0, HEXRA_FRAME_BUF_SIZE);
  cmd_header_init(f, HEXRA_FRAME_MIN_SIZE, HEXRA_FRAME_CMD_CODE, 0xFE, 0x01);
  cmd_crc_calc(f);
  return f;
}

std::vector<std::string> trace_lines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// True when another open file description takes the device's lock at once.
bool lock_is_free(const std::string &serial) {
  const int fd = open(("/tmp/hexra-" + serial + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);  // drops it again
  return free;
}

TEST(InterfaceOpen, EmptySerialNamesNoDeviceAndOpensNothing) {
  const std::string serial = unique_serial("EM");
  Simulator sim({"--serial", serial});
  const std::string trace = sim.dir() + "/trace.log";
  setenv("HEXRA_SIM_TRACE", trace.c_str(), 1);

  EXPECT_EQ(vorn_cmd_iface_init(L""), E_INVALID);
  EXPECT_EQ(cmd_iface_is_open(), 0);
  EXPECT_EQ(cmd_execution(echo_request(), 8), E_UNINIT);

  // The one-shot execution before any device selection: serial_number is empty.
  ASSERT_EQ(serial_number[0], L'\0');
  vorn_status_t st = SUCCESS;
  const hexra::test::Streams streams =
      hexra::test::capture_streams([&] { st = puf_cmd_execution(echo_request(), 8); });
  EXPECT_EQ(streams.out, "") << "nothing on the application's standard output";
  const std::string &out = streams.err;
  EXPECT_EQ(st, E_INVALID);
  EXPECT_EQ(out, "[app_err]puf_cmd_execution: vorn_cmd_iface_init failed, ret = 4\n");
  unsetenv("HEXRA_SIM_TRACE");
  EXPECT_TRUE(trace_lines(trace).empty());  // no hidapi call at all
  EXPECT_EQ(sim.ctl("stats " + serial).output.find("frames=0 reports_in=0 "), 0u);

  // No serial at all still means the first device, under the shared name.
  ASSERT_EQ(vorn_cmd_iface_init(nullptr), SUCCESS);
  EXPECT_EQ(cmd_execution(echo_request(), 8), SUCCESS);
  EXPECT_EQ(vorn_cmd_iface_deinit(), SUCCESS);
}

TEST(InterfaceClose, FailedUnlockStillReleasesTheLock) {
  const std::string serial = unique_serial("UL");
  Simulator sim({"--serial", serial});
  const std::wstring w = wide(serial);
  ASSERT_EQ(vorn_cmd_iface_init(w.c_str()), SUCCESS);
  EXPECT_FALSE(lock_is_free(serial));

  g_fail_next_unlock = true;
  EXPECT_EQ(vorn_cmd_iface_deinit(), E_ERROR);
  EXPECT_FALSE(g_fail_next_unlock);  // the fault was reached
  EXPECT_EQ(cmd_iface_is_open(), 0);
  // The lock file was closed: other processes get the device at once...
  EXPECT_TRUE(lock_is_free(serial));
  // ...and so does this one, without waiting on a descriptor of its own.
  ASSERT_EQ(vorn_cmd_iface_init(w.c_str()), SUCCESS);
  EXPECT_EQ(cmd_execution(echo_request(), 8), SUCCESS);
  EXPECT_EQ(vorn_cmd_iface_deinit(), SUCCESS);
  EXPECT_TRUE(lock_is_free(serial));
}

}  // namespace
