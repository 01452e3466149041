// Per-connection traffic counts, seen from the client side. When
// HEXRA_SIM_TALLY names a file, closing a handle appends one line to it:
//
//   pid=P serial=S frames=F reports_in=I reports_out=O open_ns=A close_ns=B
//
// F: request frames written (a frame's length is read from its first report),
// I: reports written, O: reports the device sent in reply, taken from the
// length in the first report of each reply read (the reports a reader leaves
// unread are counted too, as the device did send them); A and B: when the
// handle was opened and closed (os.h's monotonic_ns, comparable across
// processes). Tests compare the sums over all processes with the simulator's
// own `stats`, and check that handles of processes that open a device only
// under its lock never overlap in time.
#pragma once

#include <cstddef>
#include <cstdint>

struct hid_device_;

namespace hexra::hidsim {

struct Tally {
  std::uint64_t frames = 0;
  std::uint64_t reports_in = 0;
  std::uint64_t reports_out = 0;
  std::uint32_t request_left = 0;  // reports still to come of the request being written
  bool reply_due = false;          // the next report read starts a reply
  std::uint64_t open_ns = 0;
};

// `report` is what went to the device (report id stripped).
void tally_write(Tally &t, const unsigned char *report, std::size_t size);
void tally_read(Tally &t, const unsigned char *report, std::size_t size);
// Appends the handle's line when HEXRA_SIM_TALLY is set.
void tally_flush(const hid_device_ *dev);

}  // namespace hexra::hidsim
