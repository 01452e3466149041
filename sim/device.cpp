/*
 * Runs the request path of a simulated device. Reports are collected into frames, checked, parsed
 * and passed through the fault plan, which may call the feature handler; the result is split into
 * reports again. A handler may also put its reply off, in which case it waits in waiting_ until
 * take_ready finds it ready. Waiting replies are tied to their connection by the address of its
 * Reassembler, so forget() must run before that object goes away.
 */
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
std::vector<Bytes> status_reply(std::span<const std::uint8_t> request, std::uint8_t code) {
  // Short requests use 0 for what is missing: four bytes give a feature but no sub-command.
  std::uint8_t feature = request.size() > 3 ? request[3] : 0;
  std::uint8_t sub = request.size() > 4 ? request[4] : 0;
  return split_reports(build_frame(feature, sub, code, {}));
}

}  // namespace

// The path is built from the config_ member because the parameter has been moved from, so config_
// must stay declared before state_. The dispatcher is kept by pointer and must outlive the device.
Device::Device(DeviceConfig config, const std::string &state_root, const Dispatcher &dispatcher)
    : config_(std::move(config)),
      dispatcher_(&dispatcher),
      state_(state_root + "/" + state_key(config_)) {
  record_start(state_, config_);
}

Answer Device::on_report(Reassembler &reassembler, std::span<const std::uint8_t> report) {
  ++counters_.reports_in;
  switch (reassembler.push(report)) {
    case Reassembler::Result::NeedMore: return {};
    case Reassembler::Result::BadLength:
      ++counters_.bad_frames;
      // The feature and sub-command come from the report just received, not from collected bytes.
      return {status_reply(report, status::kBadLength)};
    case Reassembler::Result::Frame: break;
  }
  return on_frame(reassembler, reassembler.frame());
}

// A fault that answers in the handler's place costs no device time.
Answer Device::on_frame(const Reassembler &connection, std::span<const std::uint8_t> frame) {
  // The CRC is checked before parsing, so damaged frames reach neither the fault plan nor a
  // handler.
  if (!frame_crc_valid(frame)) {
    ++counters_.bad_frames;
    return {status_reply(frame, status::kBadCrc)};
  }
  ++counters_.frames;
  Request request = parse_request(frame);
  bool ran = false;
  Answer answer;
  // The fault plan decides whether to call the handler; ran records whether it did.
  answer.messages = faults_.answer(request, [&] {
    ran = true;
    return run_handler(connection, request);
  });
  if (ran) answer.device_time = config_.command_times.of(request.feature, request.sub);
  counters_.device_time += answer.device_time;
  return answer;
}

// A put-off reply yields no bytes now; take_ready() sends it later.
void Device::power_off() {
  FeatureContext context{config_, state_};
  dispatcher_->power_off(context);
}

Bytes Device::run_handler(const Reassembler &connection, const Request &request) {
  try {
    FeatureContext context{config_, state_};
    Reply reply = dispatcher_->dispatch(context, request);
    // The connection and command are stored with the pending reply because the request is no
    // longer at hand when it is sent.
    if (reply.pending) {
      waiting_.push_back({&connection, request.feature, request.sub, std::move(reply.pending),
                          config_.command_times.of(request.feature, request.sub)});
      return {};
    }
    return build_frame(request.feature, request.sub, reply.status, reply.payload);
  } catch (const std::exception &error) {
    // A throwing handler still gets its client an answer, an internal-error frame, and the device
    // keeps running.
    std::fprintf(stderr, "hexra-sim: %s: feature 0x%02X sub 0x%02X failed: %s\n", name().c_str(),
                 request.feature, request.sub, error.what());
    return build_frame(request.feature, request.sub, status::kInternalError, {});
  }
}

std::vector<Answer> Device::take_ready(const Reassembler &reassembler,
                                       std::chrono::steady_clock::time_point now) {
  std::vector<Answer> out;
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
      // Replacing the failed reply with an error makes it count as ready, so it is sent and
      // removed instead of being polled again.
      reply = Reply{status::kInternalError, {}, nullptr};
    }
    if (!reply) {
      ++it;
      continue;
    }
    // The device time is not added to the counters here, since on_frame counted it when the
    // handler ran.
    out.push_back({split_reports(build_frame(it->feature, it->sub, reply->status, reply->payload)),
                   it->device_time});
    // erase() returns the next element and keeps the others in arrival order.
    it = waiting_.erase(it);
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> Device::next_deadline() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const Waiting &waiting : waiting_) {
    // Covers the waiting replies of all connections, not just one.
    auto due = waiting.reply->deadline();
    next = next ? std::min(*next, due) : due;
  }
  return next;
}

void Device::forget(const Reassembler &reassembler) {
  std::erase_if(waiting_, [&](const Waiting &w) { return w.connection == &reassembler; });
}

}  // namespace hexra::sim
