// Library glue: version, firmware compatibility window, log line format.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "hexra/link.h"
#include "hexra_version.h"

namespace {

// The build's version (project(hexra VERSION ...)), as text and as numbers
// that agree with each other.
TEST(Glue, VersionTextAndNumbers) {
  EXPECT_STREQ(vorn_get_lib_version(nullptr, nullptr, nullptr), HEXRA_VERSION_TEXT);
  uint32_t major = 999, minor = 999, patch = 999;
  EXPECT_STREQ(vorn_get_lib_version(&major, &minor, &patch), HEXRA_VERSION_TEXT);
  EXPECT_EQ(major, uint32_t{HEXRA_VERSION_MAJOR});
  EXPECT_EQ(minor, uint32_t{HEXRA_VERSION_MINOR});
  EXPECT_EQ(patch, uint32_t{HEXRA_VERSION_PATCH});
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
            HEXRA_VERSION_TEXT);
  uint32_t only_minor = 999;
  vorn_get_lib_version(nullptr, &only_minor, nullptr);
  EXPECT_EQ(only_minor, uint32_t{HEXRA_VERSION_MINOR});
}

TEST(Glue, FirmwareCompatibilityWindowIsOneThreeToOneFive) {
  struct Case {
    uint32_t major, minor;
    vorn_status_t want;
  };
  const Case cases[] = {
      {1, 2, E_INCOMPAT},
      {1, 3, SUCCESS},
      {1, 4, SUCCESS},
      {1, 5, SUCCESS},
      {1, 6, E_INCOMPAT},
      {2, 4, E_INCOMPAT},
      // No wrap into the window:
      {0, 0x104, E_INCOMPAT},
      {0x10001, 4, E_INCOMPAT},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vorn_check_device_compat(c.major, c.minor), c.want) << c.major << "." << c.minor;
  }
}

// The log line goes to standard error: the host application's standard
// output is its own.
TEST(Glue, LogLineFormat) {
  const hexra::test::Streams line = hexra::test::capture_streams([] {
    vorn_app_log("app_err", ": ", "puf_cmd_execution",
                 "cmd_execution failed, ret = %d (cmdcode 0x%02x feature 0x%02x tx %u rx %u)", 19,
                 0x08u, 0x04u, 78u, 73u);
  });
  EXPECT_EQ(line.err,
            "[app_err]puf_cmd_execution: cmd_execution failed, ret = 19 (cmdcode 0x08 feature 0x04 "
            "tx 78 rx 73)\n");
  EXPECT_EQ(line.out, "");
  EXPECT_EQ(hexra::test::capture_stderr([] { vorn_app_log(nullptr, nullptr, nullptr, nullptr); }),
            "[]\n");
}

TEST(Glue, EndDoesNothing) { EXPECT_EQ(vorn_end(), SUCCESS); }

}  // namespace
