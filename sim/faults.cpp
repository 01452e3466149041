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
