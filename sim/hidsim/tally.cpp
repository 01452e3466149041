/*
 * Follows the framing of one connection to count its frames and reports. Writes count down the
 * reports of a request and then arm reply_due; the next read takes the whole reply's size from its
 * first report. The flush prints the totals as one line.
 */
#include "tally.h"

#include <cstdlib>
#include <string>

#include "handle.h"
#include "os.h"
#include "wide.h"

namespace hexra::hidsim {

namespace {

constexpr std::uint32_t kReport = 64;

std::uint32_t frame_length(const unsigned char *report, std::size_t size) {
  // Little-endian: bytes 0x41 0x00 give 65. A report too short to hold a length gives 0, which
  // reports_for counts as one report.
  return size >= 2 ? static_cast<std::uint32_t>(report[0] | (report[1] << 8)) : 0;
}

std::uint32_t reports_for(std::uint32_t length) {
  // Rounds up: 64 bytes need 1 report, 65 need 2.
  return length == 0 ? 1 : (length + kReport - 1) / kReport;
}

}  // namespace

void tally_write(Tally &t, const unsigned char *report, std::size_t size) {
  ++t.reports_in;
  if (t.request_left > 0) {
    --t.request_left;
  } else {
    ++t.frames;
    t.request_left = reports_for(frame_length(report, size)) - 1;
  }
  // For a 130-byte request the first report leaves 2 to come, so the reply is due only after the
  // third.
  if (t.request_left == 0) t.reply_due = true;
}

void tally_read(Tally &t, const unsigned char *report, std::size_t size) {
  if (!t.reply_due) return;
  t.reply_due = false;
  t.reports_out += reports_for(frame_length(report, size));
}

void tally_flush(const hid_device_ *dev) {
  const char *path = std::getenv("HEXRA_SIM_TALLY");
  if (path == nullptr || *path == '\0') return;
  std::string serial = "-";
  if (dev->info != nullptr && dev->info->serial_number != nullptr) {
    serial = utf8_from_wide(dev->info->serial_number);
  }
  const Tally &t = dev->tally;
  const std::string line =
      "pid=" + std::to_string(process_id()) + " serial=" + serial +
      " frames=" + std::to_string(t.frames) + " reports_in=" + std::to_string(t.reports_in) +
      " reports_out=" + std::to_string(t.reports_out) + " open_ns=" + std::to_string(t.open_ns) +
      " close_ns=" + std::to_string(monotonic_ns()) + "\n";
  append_to_file(path, line);
}

}  // namespace hexra::hidsim
