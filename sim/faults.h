// Faults armed through the control socket for one device. Except for the
// delay, each fault affects the next well-formed request (bad frames are
// always answered with their status) and is then used up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "frame.h"

namespace hexra::sim {

class FaultPlan {
 public:
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
  std::chrono::milliseconds delay() const { return delay_; }

  // Answers `count` frames with `status`, after letting `after` frames
  // through normally.
  void fail_next(unsigned count, std::uint8_t status, unsigned after = 0) {
    fail_count_ = count;
    fail_status_ = status;
    fail_after_ = after;
  }
  // Cuts the reply to the request after `after` requests that go through
  // normally.
  void cut_next(std::size_t bytes, unsigned after = 0) {
    cut_ = bytes;
    cut_after_ = after;
  }
  // Answers the request after `after` normal ones with one random report.
  void garbage_next(unsigned after = 0) {
    garbage_ = true;
    garbage_after_ = after;
  }
  void drop_next() { drop_ = true; }
  void script_next(Bytes bytes) { script_ = std::move(bytes); }
  // After `after` requests go through normally, the next one is answered as
  // a TOLK device that refuses it: a 456-byte reply whose map holds only
  // key 0 = `status`.
  void refuse_after(unsigned after, std::uint8_t status) {
    refuse_after_ = after;
    refuse_status_ = status;
  }

  // The messages that answer one well-formed request, in order. The device's
  // own reply frame comes from `reply`, which runs only when no fault takes
  // the request's place (drop, script, garbage, fail); a cut applies to
  // whatever answer there is.
  std::vector<Bytes> answer(const Request &request, const std::function<Bytes()> &reply);

 private:
  std::chrono::milliseconds delay_{0};
  unsigned fail_count_ = 0;
  std::uint8_t fail_status_ = 0;
  unsigned fail_after_ = 0;
  std::optional<std::size_t> cut_;
  unsigned cut_after_ = 0;
  bool garbage_ = false;
  unsigned garbage_after_ = 0;
  bool drop_ = false;
  std::optional<Bytes> script_;
  std::optional<unsigned> refuse_after_;
  std::uint8_t refuse_status_ = 0;
};

}  // namespace hexra::sim
