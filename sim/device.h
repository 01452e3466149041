// One simulated device: turns the reports of its connections into replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
  std::uint64_t frames = 0;                 // well-formed requests (length and CRC good)
  std::uint64_t reports_in = 0;             // messages received on any connection
  std::uint64_t reports_out = 0;            // messages sent on any connection
  std::uint64_t bad_frames = 0;             // requests answered with bad length or bad CRC
  std::chrono::nanoseconds device_time{0};  // --device-time given to requests so far
};

// The messages that answer one request (in order), and the time the device
// spends on it before they are ready (the command's --device-time, when its
// handler ran).
struct Answer {
  std::vector<Bytes> messages;
  std::chrono::nanoseconds device_time{0};
};

class Device {
 public:
  // Opens the state under state_root/<state_key> and records this start.
  Device(DeviceConfig config, const std::string &state_root, const Dispatcher &dispatcher);

  const DeviceConfig &config() const { return config_; }
  const std::string &name() const { return config_.name; }
  FaultPlan &faults() { return faults_; }
  DeviceCounters &counters() { return counters_; }
  StateStore &state() { return state_; }

  // One report received on a connection whose frames `reassembler` collects.
  // Returns what to send back on that connection.
  Answer on_report(Reassembler &reassembler, std::span<const std::uint8_t> report);

  // Replies that a handler put off (PendingReply) and that are ready now for
  // the connection whose frames `reassembler` collects, in order.
  std::vector<Answer> take_ready(const Reassembler &reassembler,
                                 std::chrono::steady_clock::time_point now);
  // The earliest deadline of the replies still pending, if any.
  std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
  // The connection is gone: its pending replies are dropped.
  void forget(const Reassembler &reassembler);
  // The device lost power: what its features keep only while powered goes.
  void power_off();

 private:
  struct Waiting {
    const Reassembler *connection;
    std::uint8_t feature;
    std::uint8_t sub;
    std::shared_ptr<PendingReply> reply;
    std::chrono::nanoseconds device_time;  // counted from when the reply is ready
  };

  Answer on_frame(const Reassembler &connection, std::span<const std::uint8_t> frame);
  Bytes run_handler(const Reassembler &connection, const Request &request);

  DeviceConfig config_;
  const Dispatcher *dispatcher_;
  StateStore state_;
  FaultPlan faults_;
  DeviceCounters counters_;
  std::vector<Waiting> waiting_;  // in arrival order
};

}  // namespace hexra::sim
