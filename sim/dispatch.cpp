#include "dispatch.h"

#include <stdexcept>

#include "sim_status.h"

namespace hexra::sim {

void Dispatcher::add(std::uint8_t feature, FeatureHandler handler) {
  if (handlers_[feature] != nullptr) {
    throw std::logic_error("feature code registered twice");
  }
  handlers_[feature] = handler;
}

Reply Dispatcher::dispatch(FeatureContext &context, const Request &request) const {
  FeatureHandler handler = handlers_[request.feature];
  if (request.command != kCommandCode || handler == nullptr) {
    return {status::kUnknownFeature, {}};
  }
  return handler(context, request);
}

void Dispatcher::power_off(FeatureContext &context) const {
  for (PowerOffHook hook : power_off_hooks_) {
    hook(context);
  }
}

Reply dispatch_sub(std::span<const SubCommand> table, FeatureContext &context,
                   const Request &request) {
  for (const SubCommand &entry : table) {
    if (entry.code == request.sub) {
      return entry.handler(context, request);
    }
  }
  return {status::kUnknownSubCommand, {}};
}

}  // namespace hexra::sim
