// One simulated device: turns the reports of its connections into replies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device_config.h"
#include "dispatch.h"
#include "faults.h"
#include "frame.h"
#include "reassembler.h"
#include "state_store.h"

namespace hexra::sim {

struct DeviceCounters {
  std::uint64_t frames = 0;      // well-formed requests (length and CRC good)
  std::uint64_t reportsIn = 0;   // messages received on any connection
  std::uint64_t reportsOut = 0;  // messages sent on any connection
  std::uint64_t badFrames = 0;   // requests answered with bad length or bad CRC
};

class Device {
 public:
  // Opens the state under stateRoot/<stateKey> and records this start.
  Device(DeviceConfig config, const std::string &stateRoot, const Dispatcher &dispatcher);

  const DeviceConfig &config() const { return config_; }
  const std::string &name() const { return config_.name; }
  FaultPlan &faults() { return faults_; }
  DeviceCounters &counters() { return counters_; }
  StateStore &state() { return state_; }

  // One report received on a connection whose frames `reassembler` collects.
  // Returns the messages to send back on that connection, in order.
  std::vector<Bytes> onReport(Reassembler &reassembler, std::span<const std::uint8_t> report);

 private:
  std::vector<Bytes> onFrame(std::span<const std::uint8_t> frame);
  Bytes runHandler(const Request &request);

  DeviceConfig config_;
  const Dispatcher *dispatcher_;
  StateStore state_;
  FaultPlan faults_;
  DeviceCounters counters_;
};

}  // namespace hexra::sim
