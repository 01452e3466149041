#include "device.h"

#include <algorithm>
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
  return onFrame(reassembler, reassembler.frame());
}

std::vector<Bytes> Device::onFrame(const Reassembler &connection, std::span<const std::uint8_t> frame) {
  if (!frameCrcValid(frame)) {
    ++counters_.badFrames;
    return statusReply(frame, status::kBadCrc);
  }
  ++counters_.frames;
  Request request = parseRequest(frame);
  return faults_.answer(request, [&] { return runHandler(connection, request); });
}

// A put-off reply yields no bytes now; takeReady() sends it later.
Bytes Device::runHandler(const Reassembler &connection, const Request &request) {
  try {
    FeatureContext context{config_, state_};
    Reply reply = dispatcher_->dispatch(context, request);
    if (reply.pending) {
      waiting_.push_back({&connection, request.feature, request.sub, std::move(reply.pending)});
      return {};
    }
    return buildFrame(request.feature, request.sub, reply.status, reply.payload);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "hexra-sim: %s: feature 0x%02X sub 0x%02X failed: %s\n", name().c_str(),
                 request.feature, request.sub, error.what());
    return buildFrame(request.feature, request.sub, status::kInternalError, {});
  }
}

std::vector<Bytes> Device::takeReady(const Reassembler &reassembler,
                                     std::chrono::steady_clock::time_point now) {
  std::vector<Bytes> out;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->connection != &reassembler) {
      ++it;
      continue;
    }
    std::optional<Reply> reply;
    try {
      reply = it->reply->poll(now);
    } catch (const std::exception &error) {
      std::fprintf(stderr, "hexra-sim: %s: feature 0x%02X sub 0x%02X failed: %s\n", name().c_str(),
                   it->feature, it->sub, error.what());
      reply = Reply{status::kInternalError, {}, nullptr};
    }
    if (!reply) {
      ++it;
      continue;
    }
    for (Bytes &report : splitReports(buildFrame(it->feature, it->sub, reply->status, reply->payload))) {
      out.push_back(std::move(report));
    }
    it = waiting_.erase(it);
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> Device::nextDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const Waiting &waiting : waiting_) {
    auto due = waiting.reply->deadline();
    next = next ? std::min(*next, due) : due;
  }
  return next;
}

void Device::forget(const Reassembler &reassembler) {
  std::erase_if(waiting_, [&](const Waiting &w) { return w.connection == &reassembler; });
}

}  // namespace hexra::sim
