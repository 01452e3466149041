#include "device.h"

#include <cstdio>
#include <exception>

#include "device_record.h"
#include "sim_status.h"

namespace hexra::sim {

namespace {

// An empty reply frame carrying a status, with the feature and sub-command
// taken from whatever request bytes there are.
std::vector<Bytes> statusReply(std::span<const std::uint8_t> request, std::uint8_t code) {
  std::uint8_t feature = request.size() > 3 ? request[3] : 0;
  std::uint8_t sub = request.size() > 4 ? request[4] : 0;
  return splitReports(buildFrame(feature, sub, code, {}));
}

}  // namespace

Device::Device(DeviceConfig config, const std::string &stateRoot, const Dispatcher &dispatcher)
    : config_(std::move(config)),
      dispatcher_(&dispatcher),
      state_(stateRoot + "/" + stateKey(config_)) {
  recordStart(state_, config_);
}

std::vector<Bytes> Device::onReport(Reassembler &reassembler, std::span<const std::uint8_t> report) {
  ++counters_.reportsIn;
  switch (reassembler.push(report)) {
    case Reassembler::Result::NeedMore:
      return {};
    case Reassembler::Result::BadLength:
      ++counters_.badFrames;
      return statusReply(report, status::kBadLength);
    case Reassembler::Result::Frame:
      break;
  }
  return onFrame(reassembler.frame());
}

std::vector<Bytes> Device::onFrame(std::span<const std::uint8_t> frame) {
  if (!frameCrcValid(frame)) {
    ++counters_.badFrames;
    return statusReply(frame, status::kBadCrc);
  }
  ++counters_.frames;
  Request request = parseRequest(frame);
  return faults_.answer(request, [&] { return runHandler(request); });
}

Bytes Device::runHandler(const Request &request) {
  try {
    FeatureContext context{config_, state_};
    Reply reply = dispatcher_->dispatch(context, request);
    return buildFrame(request.feature, request.sub, reply.status, reply.payload);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "hexra-sim: %s: feature 0x%02X sub 0x%02X failed: %s\n", name().c_str(),
                 request.feature, request.sub, error.what());
    return buildFrame(request.feature, request.sub, status::kInternalError, {});
  }
}

}  // namespace hexra::sim
