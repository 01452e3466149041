// Reading Wycheproof vector files (tests/vectors/wycheproof) for the tests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace hexra::tolk_test {

inline nlohmann::json load_wycheproof(const std::string &file) {
  const std::string path = std::string(HEXRA_SRC_DIR) + "/tests/vectors/wycheproof/" + file;
  std::ifstream in(path);
  // Checked here so that a missing file is reported by its path and not as a JSON parse error.
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}

inline std::vector<std::uint8_t> unhex(const std::string &s) {
  if (s.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<std::uint8_t> out(s.size() / 2);
  // Two digits make one byte, so "0aff" gives 0x0A, 0xFF and an empty string gives no bytes.
  // std::stoul throws when a pair does not begin with a number.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace hexra::tolk_test
