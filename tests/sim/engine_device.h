// A simulator with one device and libhexra's command interface open on it,
// for the raw-frame engine tests that need the control channel and restarts.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine_raw_frames.h"
#include "hexra/link.h"
#include "sim_fixture.h"

namespace hexra::sim_test {

class EngineDevice {
 public:
  EngineDevice() : serial_(hexra::test::unique_serial("EK")), sim_({"--serial", serial_}) {
    open();
  }
  ~EngineDevice() { vorn_cmd_iface_deinit(); }

  const std::string &serial() const { return serial_; }
  // The exit code of `hexra-sim ctl <words>`.
  int ctl(const std::string &words) const { return sim_.ctl(words).exit_code; }

  void put_key(std::uint8_t type, std::uint8_t slot, const Bytes &key) {
    ASSERT_EQ(sim_.ctl("key-put " + serial_ + " " + std::to_string(type) + " " +
                       std::to_string(slot) + " " + hex(key))
                  .exit_code,
              0);
  }
  // The value of one line of `ctl info`.
  std::string info(const std::string &key) const {
    std::string out = sim_.ctl("info " + serial_).output;
    std::size_t at = out.find(key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
  }
  void restart() {
    vorn_cmd_iface_deinit();
    sim_.restart();
    open();
  }

 private:
  void open() {
    std::wstring w(serial_.begin(), serial_.end());
    if (vorn_cmd_iface_init(w.c_str()) != 0) {
      throw std::runtime_error("cannot open the simulated device");
    }
  }

  std::string serial_;
  hexra::test::Simulator sim_;
};

}  // namespace hexra::sim_test
