/*
 * Ties a simulator process and its directory to the lifetime of one object. HEXRA_SIM_DIR is set
 * only once the process is ready, and the destructor stops the process before deleting the
 * directory.
 */
#include "sim_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "env.h"
#include "sim_fixture_platform.h"

namespace hexra::test {

std::string simulator_binary() {
  const char *bin = std::getenv("HEXRA_SIM_BIN");
  if (bin != nullptr && *bin != '\0') {
    return bin;
  }
  return HEXRA_SIM_BIN;
}

std::string unique_serial(std::string_view prefix) {
  static unsigned counter = 0;
  char suffix[16];
  // pids stay below 2^22: six hex digits; then two base-36 digits of counter.
  constexpr const char *kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Process id 0x1234 and counter 37 give "00123411"; the last two digits repeat after 1296
  // serials.
  unsigned n = counter++ % (36 * 36);
  std::snprintf(suffix, sizeof suffix, "%06X%c%c", detail::current_process_id() & 0xFFFFFFu,
                kDigits[n / 36], kDigits[n % 36]);
  return std::string(prefix.substr(0, 4)) + suffix;
}

Simulator::Simulator(std::vector<std::string> device_args)
    : args_(std::move(device_args)), dir_(detail::make_sim_dir()) {
  // The destructor does not run when a constructor throws, so the directory has to be removed
  // here.
  try {
    start();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
  set_env("HEXRA_SIM_DIR", dir_);
}

Simulator::~Simulator() {
  stop();
  const char *current = std::getenv("HEXRA_SIM_DIR");
  // A Simulator created later may have pointed the variable at its own directory, which must then
  // stay set.
  if (current != nullptr && current == dir_) {
    unset_env("HEXRA_SIM_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Simulator::restart() {
  stop();
  start();
}

std::vector<std::string> Simulator::serve_arguments(const std::string &sim_dir, bool tcp) const {
  std::vector<std::string> words{"serve", "--dir", sim_dir};
  words.insert(words.end(), args_.begin(), args_.end());
  if (tcp && std::find(args_.begin(), args_.end(), "--tcp-port") == args_.end()) {
    words.insert(words.end(), {"--tcp-port", "0"});
  }
  return words;
}

}  // namespace hexra::test
