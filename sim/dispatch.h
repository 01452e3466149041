// Routing of well-formed requests to the handler of their feature code. Each
// feature group lives in its own module under features/ and registers itself
// in features/registry.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "device_config.h"
#include "frame.h"

namespace hexra::sim {

class StateStore;

// What a handler may use of the device it runs on.
struct FeatureContext {
  const DeviceConfig &device;
  StateStore &state;
};

// The reply frame is built from these with the request's feature and sub-command.
struct Reply {
  std::uint8_t status = 0;
  Bytes payload;
};

using FeatureHandler = Reply (*)(FeatureContext &context, const Request &request);

class Dispatcher {
 public:
  // Throws std::logic_error when the feature code is taken already.
  void add(std::uint8_t feature, FeatureHandler handler);
  // Unknown feature (or command code other than 0xEF): status::kUnknownFeature.
  Reply dispatch(FeatureContext &context, const Request &request) const;

 private:
  std::array<FeatureHandler, 256> handlers_{};
};

// A feature's table of sub-commands.
struct SubCommand {
  std::uint8_t code;
  FeatureHandler handler;
};

// Runs the sub-command's handler; status::kUnknownSubCommand when absent.
Reply dispatchSub(std::span<const SubCommand> table, FeatureContext &context,
                  const Request &request);

// Every feature module of the simulator, registered.
Dispatcher makeDispatcher();

}  // namespace hexra::sim
