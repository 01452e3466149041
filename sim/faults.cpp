#include "faults.h"

#include <algorithm>

#include "rng.h"

namespace hexra::sim {

namespace {

// The first `bytes` bytes of the report stream, as full reports plus one
// shorter last message for the remainder.
std::vector<Bytes> cutReports(const std::vector<Bytes> &reports, std::size_t bytes) {
  Bytes stream;
  for (const Bytes &report : reports) {
    stream.insert(stream.end(), report.begin(), report.end());
  }
  stream.resize(std::min(bytes, stream.size()));
  return splitReports(stream, false);
}

}  // namespace

std::vector<Bytes> FaultPlan::answer(const Request &request, const std::function<Bytes()> &reply) {
  if (drop_) {
    drop_ = false;
    return {};
  }
  std::vector<Bytes> reports;
  if (script_) {
    reports = splitReports(*script_);
    script_.reset();
  } else if (garbage_) {
    garbage_ = false;
    Bytes noise(kReportSize);
    randomBytes(noise);
    reports.push_back(std::move(noise));
  } else if (refuseAfter_ && *refuseAfter_ > 0) {
    --*refuseAfter_;
    reports = splitReports(reply());
  } else if (refuseAfter_) {
    refuseAfter_.reset();
    Bytes payload(448, 0);  // a TOLK reply window: the map, then zero bytes
    payload[0] = 0xA1;      // map of one pair
    payload[1] = 0x00;      // key 0
    std::size_t n = 2;
    if (refuseStatus_ > 23) payload[n++] = 0x18;
    payload[n] = refuseStatus_;
    reports = splitReports(buildFrame(request.feature, request.sub, 0, payload));
  } else if (failCount_ > 0 && failAfter_ > 0) {
    --failAfter_;
    reports = splitReports(reply());
  } else if (failCount_ > 0) {
    --failCount_;
    reports = splitReports(buildFrame(request.feature, request.sub, failStatus_, {}));
  } else {
    reports = splitReports(reply());
  }
  if (cut_) {
    reports = cutReports(reports, *cut_);
    cut_.reset();
  }
  return reports;
}

}  // namespace hexra::sim
