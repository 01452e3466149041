// The simulator's counters of one device (`ctl stats`) and the traffic the
// clients' simulated hidapi reports per closed handle (HEXRA_SIM_TALLY).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace hexra::stress {

struct Traffic {
  std::uint64_t frames = 0;
  std::uint64_t reports_in = 0;
  std::uint64_t reports_out = 0;
  std::uint64_t bad_frames = 0;

  Traffic operator-(const Traffic &o) const {
    return {frames - o.frames, reports_in - o.reports_in, reports_out - o.reports_out,
            bad_frames - o.bad_frames};
  }
  bool operator==(const Traffic &) const = default;
};

std::string describe(const Traffic &t);

// `hexra-sim ctl stats SERIAL`; throws when the simulator does not answer.
Traffic device_stats(const test::Simulator &sim, const std::string &serial);

// The sum of the tally lines of `serial` in `tally_file` (bad_frames stays 0:
// clients cannot tell).
Traffic client_tally(const std::string &tally_file, const std::string &serial);

// When one handle of `serial` was open (CLOCK_MONOTONIC, nanoseconds).
struct OpenSpan {
  std::uint64_t pid = 0, open_ns = 0, close_ns = 0;
};

// Every handle of `serial` in `tally_file`, by opening time.
std::vector<OpenSpan> open_spans(const std::string &tally_file, const std::string &serial);

}  // namespace hexra::stress
