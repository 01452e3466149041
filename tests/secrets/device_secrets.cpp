/*
 * Turns the simulator's name=hex lines into a map of byte strings, then counts each of them in a
 * core image against a limit. Both steps report through non-fatal gtest failures, so the calling
 * test runs on.
 */
#include "device_secrets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "client/hex.h"

namespace hexra::secrets_test {

std::map<std::string, Bytes> device_secrets(const test::Simulator &sim, const std::string &serial,
                                            std::initializer_list<const char *> expected) {
  const test::CtlResult r = sim.ctl("secrets " + serial);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::map<std::string, Bytes> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto value = client::parse_hex(std::string_view(line).substr(eq + 1));
    // A value that is empty or does not parse is left out, so an expected name with such a value
    // fails below as missing.
    if (value && !value->empty()) out[line.substr(0, eq)] = Bytes(value->begin(), value->end());
  }
  for (const char *name : expected) {
    EXPECT_TRUE(out.contains(name)) << "the device holds no " << name;
  }
  return out;
}

void expect_secrets(const CoreImage &core, const std::map<std::string, Bytes> &secrets,
                    const std::map<std::string, std::size_t> &allowed, const std::string &who) {
  for (const auto &[name, value] : secrets) {
    const auto it = allowed.find(name);
    // With session_token allowed once, one hit passes and two fail; a name without an entry fails
    // on its first hit.
    const std::size_t limit = it == allowed.end() ? 0 : it->second;
    const auto at = core.find(value);
    if (at.size() <= limit) continue;
    std::string where;
    for (std::uint64_t a : at) {
      // Fits the longest case exactly: 5 characters up to "0x", 16 digits, 2 for ": " and the
      // terminating null.
      char address[24];
      std::snprintf(address, sizeof address, "\n  0x%llx: ", static_cast<unsigned long long>(a));
      where += address + core.around(a, value.size());
    }
    ADD_FAILURE() << who << ": the device's " << name << " " << at.size() << " times, at most "
                  << limit << " allowed:" << where;
  }
}

}  // namespace hexra::secrets_test
