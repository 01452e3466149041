// End-to-end engine tests: a simulated device opened through the unmodified
// libhexra, and the bookkeeping of known-answer files (cases checked, cases
// skipped because the frames cannot carry them, each named in the output).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hexra/link.h"
#include "sim_fixture.h"

namespace hexra::engine_test {

using Bytes = std::vector<std::uint8_t>;

inline std::uintptr_t addr(const Bytes &b) { return reinterpret_cast<std::uintptr_t>(b.data()); }
inline std::uint32_t len32(const Bytes &b) { return static_cast<std::uint32_t>(b.size()); }
inline std::uint32_t bits_of(const Bytes &key) {
  return static_cast<std::uint32_t>(key.size() * 8);
}

class EngineSim : public ::testing::Test {
 protected:
  EngineSim() : serial_(hexra::test::unique_serial("EN")), sim_({"--serial", serial_}) {}
  void SetUp() override {
    const std::wstring w(serial_.begin(), serial_.end());
    ASSERT_EQ(vorn_cmd_iface_init(w.c_str()), SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(vorn_cmd_iface_deinit(), SUCCESS); }

  std::string serial_;
  hexra::test::Simulator sim_;
};

struct VectorRun {
  int checked = 0;
  std::vector<std::string> skipped;
};

inline void report(const std::string &what, const VectorRun &run) {
  std::string line = what + ": " + std::to_string(run.checked) + " cases checked, " +
                     std::to_string(run.skipped.size()) + " skipped";
  for (const std::string &s : run.skipped) line += "\n  skipped " + s;
  std::printf("%s\n", line.c_str());
  EXPECT_GT(run.checked, 0);
}

}  // namespace hexra::engine_test
