// A table of faults for one operation against a simulated device: the
// operation runs clean once to count its reports and frames, then once per
// fault (unplug after each report k, a reply of each frame cut short or
// replaced by noise, every reply held past the read timeout). Each case must
// end in an outcome the operation allows, within a time bound, and the next
// clean run after the fault (device replugged, same process) must succeed.
// Every case prints one line: operation, fault, outcome, time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace hexra::faults {

using Millis = std::chrono::milliseconds;

// How the simulated hidapi caps every read wait in these tests, and how long
// a held reply waits: well past that cap.
inline constexpr Millis kReadTimeout{500};
inline constexpr Millis kHeldReply{1200};

enum class FaultKind { Unplug, Short, Garbage, Delay };

struct Fault {
  FaultKind kind;
  unsigned step;  // report index (Unplug) or frame index (Short, Garbage)
  std::string label() const;
};

// The outcome of one run: "ok" or the operation's error (a host error code,
// a CK_RV name, a status number).
struct Outcome {
  bool ok = false;
  std::string what;
};

struct Operation {
  std::string name;
  // Puts the client into the state the operation starts from. Optional.
  std::function<void()> prepare;
  // Runs the operation once. A success must be a right one (checked inside).
  std::function<Outcome()> run;
  // Whether a failed run ended as this fault may end it.
  std::function<bool(const Outcome &, const Fault &)> allowed;
  // What a client does after a failure before it tries again (the device is
  // plugged again by then), in the same process. Optional.
  std::function<void(const Fault &)> recover;
};

struct Footprint {
  unsigned reports = 0;  // received and sent by the device
  unsigned frames = 0;   // well-formed requests
  Millis took{0};
};

class FaultTable {
 public:
  FaultTable(const test::Simulator &sim, std::string serial)
      : sim_(sim), serial_(std::move(serial)) {}

  // The clean run: must succeed; counts what it costs the device.
  Footprint measure(const Operation &op);
  // Unplug after report k for k = 0 .. reports - 1, and noise in place of
  // each frame's reply.
  std::vector<Fault> quick_faults(const Footprint &clean) const;
  // Faults that wait out the read timeout: each frame's reply cut inside its
  // header, and every reply held.
  std::vector<Fault> slow_faults(const Footprint &clean) const;

  // One case: arm, run, check outcome and time, clear the fault, replug,
  // recover and run clean again.
  void run_case(const Operation &op, const Footprint &clean, const Fault &fault);
  void run_all(const Operation &op, const Footprint &clean, const std::vector<Fault> &faults) {
    for (const Fault &fault : faults) run_case(op, clean, fault);
  }

 private:
  std::string ctl(const std::string &command) const;
  bool plugged() const;
  // The device's counters so far (reports and frames).
  Footprint counters() const;

  const test::Simulator &sim_;
  std::string serial_;
};

// Sets HEXRA_SIM_READ_TIMEOUT_MS for this process and the ones it starts
// (after the set-up: a device that writes its state may take longer).
void cap_read_waits();
void uncap_read_waits();

}  // namespace hexra::faults
