#include "faults.h"

#include <algorithm>

#include "rng.h"

namespace hexra::sim {

namespace {

constexpr std::size_t kStatusOffset = 5;  // a reply's status byte

// The first `bytes` bytes of the report stream, as full reports plus one
// shorter last message for the remainder.
std::vector<Bytes> cut_reports(const std::vector<Bytes> &reports, std::size_t bytes) {
  Bytes stream;
  for (const Bytes &report : reports) {
    stream.insert(stream.end(), report.begin(), report.end());
  }
  stream.resize(std::min(bytes, stream.size()));
  return split_reports(stream, false);
}

}  // namespace

std::vector<Bytes> FaultPlan::answer(const Request &request, const std::function<Bytes()> &reply) {
  if (drop_) {
    drop_ = false;
    return {};
  }
  // Faults waiting for their turn count this request and let it pass.
  bool garbage_now = garbage_ && garbage_after_ == 0;
  if (garbage_ && garbage_after_ > 0) {
    --garbage_after_;
  }
  bool cut_now = cut_ && cut_after_ == 0;
  if (cut_ && cut_after_ > 0) {
    --cut_after_;
  }
  std::vector<Bytes> reports;
  if (script_) {
    reports = split_reports(*script_);
    script_.reset();
  } else if (garbage_now) {
    garbage_ = false;
    Bytes noise(kReportSize);
    random_bytes(noise);
    // Noise never carries status 0: a reader that checks only the status
    // (the link does) would take it for a successful reply with no CRC check.
    if (noise[kStatusOffset] == 0) {
      noise[kStatusOffset] = 0xFF;
    }
    reports.push_back(std::move(noise));
  } else if (refuse_after_ && *refuse_after_ > 0) {
    --*refuse_after_;
    reports = split_reports(reply());
  } else if (refuse_after_) {
    refuse_after_.reset();
    Bytes payload(448, 0);  // a TOLK reply window: the map, then zero bytes
    payload[0] = 0xA1;      // map of one pair
    payload[1] = 0x00;      // key 0
    std::size_t n = 2;
    if (refuse_status_ > 23) payload[n++] = 0x18;
    payload[n] = refuse_status_;
    reports = split_reports(build_frame(request.feature, request.sub, 0, payload));
  } else if (fail_count_ > 0 && fail_after_ > 0) {
    --fail_after_;
    reports = split_reports(reply());
  } else if (fail_count_ > 0) {
    --fail_count_;
    reports = split_reports(build_frame(request.feature, request.sub, fail_status_, {}));
  } else {
    reports = split_reports(reply());
  }
  if (cut_now) {
    reports = cut_reports(reports, *cut_);
    cut_.reset();
  }
  return reports;
}

}  // namespace hexra::sim
