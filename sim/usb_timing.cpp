/*
 * Maps text to a report pacing mode by exact, case-sensitive comparison.
 */
#include "usb_timing.h"

namespace hexra::sim {

std::optional<UsbTiming> parse_usb_timing(std::string_view text) {
  if (text == "none") return UsbTiming::None;
  if (text == "full-speed") return UsbTiming::FullSpeed;
  // Unknown or empty text yields no value, which differs from UsbTiming::None.
  return std::nullopt;
}

}  // namespace hexra::sim
