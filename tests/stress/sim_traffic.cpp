/*
 * Gathers both sides of one device's traffic for comparison: the simulator's own counters, and the
 * lines of the clients' tally file. The tally is read afresh on each call, and a file that cannot
 * be opened gives zero totals or no spans, not an error.
 */
#include "sim_traffic.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "key_value.h"

namespace hexra::stress {

using test::field;

std::string describe(const Traffic &t) {
  return "frames=" + std::to_string(t.frames) + " reports_in=" + std::to_string(t.reports_in) +
         " reports_out=" + std::to_string(t.reports_out) +
         " bad_frames=" + std::to_string(t.bad_frames);
}

Traffic device_stats(const test::Simulator &sim, const std::string &serial) {
  const test::CtlResult r = sim.ctl("stats " + serial);
  if (r.exit_code != 0) throw std::runtime_error("stats " + serial + ": " + r.output);
  return {field(r.output, "frames"), field(r.output, "reports_in"), field(r.output, "reports_out"),
          field(r.output, "bad_frames")};
}

Traffic client_tally(const std::string &tally_file, const std::string &serial) {
  Traffic sum;
  std::ifstream in(tally_file);
  // The blanks on both sides make the whole serial match, so ST1 does not pick up the lines of
  // ST12.
  const std::string tag = " serial=" + serial + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) == std::string::npos) continue;
    sum.frames += field(line, "frames");
    sum.reports_in += field(line, "reports_in");
    sum.reports_out += field(line, "reports_out");
  }
  return sum;
}

std::vector<OpenSpan> open_spans(const std::string &tally_file, const std::string &serial) {
  std::vector<OpenSpan> spans;
  std::ifstream in(tally_file);
  const std::string tag = " serial=" + serial + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) == std::string::npos) continue;
    spans.push_back({field(line, "pid"), field(line, "open_ns"), field(line, "close_ns")});
  }
  // The file's line order need not follow opening times; sorted, an overlap can be found by
  // comparing each span with the one before it.
  std::sort(spans.begin(), spans.end(),
            [](const OpenSpan &a, const OpenSpan &b) { return a.open_ns < b.open_ns; });
  return spans;
}

}  // namespace hexra::stress
