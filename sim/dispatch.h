// Routing of well-formed requests to the handler of their feature code. Each
// feature group lives in its own module under features/ and registers itself
// in features/registry.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "device_config.h"
#include "frame.h"

namespace hexra::sim {

class StateStore;

// What a handler may use of the device it runs on.
struct FeatureContext {
  const DeviceConfig &device;
  StateStore &state;
};

struct Reply;

// A reply the device gives later, for example once the user pressed the
// button. The device polls it after every event and at its deadline; other
// requests and connections are served meanwhile.
class PendingReply {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PendingReply() = default;
  // The reply when it is ready; at or after deadline() it must be ready.
  virtual std::optional<Reply> poll(Clock::time_point now) = 0;
  virtual Clock::time_point deadline() const = 0;
};

// The reply frame is built from these with the request's feature and
// sub-command. With `pending` set, nothing is sent now: the reply comes from
// pending->poll() later, on the same connection.
struct Reply {
  Reply() = default;
  Reply(std::uint8_t status_, Bytes payload_, std::shared_ptr<PendingReply> pending_ = nullptr)
      : status(status_), payload(std::move(payload_)), pending(std::move(pending_)) {}

  std::uint8_t status = 0;
  Bytes payload;
  std::shared_ptr<PendingReply> pending;
};

using FeatureHandler = Reply (*)(FeatureContext &context, const Request &request);
// What a feature loses when the device loses power (unplugged).
using PowerOffHook = void (*)(FeatureContext &context);

class Dispatcher {
 public:
  // Throws std::logic_error when the feature code is taken already.
  void add(std::uint8_t feature, FeatureHandler handler);
  // Unknown feature (or command code other than 0xEF): status::kUnknownFeature.
  Reply dispatch(FeatureContext &context, const Request &request) const;
  // A feature that keeps state only while powered registers what it drops.
  void add_power_off(PowerOffHook hook) { power_off_hooks_.push_back(hook); }
  void power_off(FeatureContext &context) const;

 private:
  std::array<FeatureHandler, 256> handlers_{};
  std::vector<PowerOffHook> power_off_hooks_;
};

// A feature's table of sub-commands.
struct SubCommand {
  std::uint8_t code;
  FeatureHandler handler;
};

// Runs the sub-command's handler; status::kUnknownSubCommand when absent.
Reply dispatch_sub(std::span<const SubCommand> table, FeatureContext &context,
                   const Request &request);

// Every feature module of the simulator, registered.
Dispatcher make_dispatcher();

}  // namespace hexra::sim
