/*
 * Serialises Fields into the byte string that gets signed, appending in strict layout order, so
 * moving one line shifts every later offset.
 */
#include "features/tolk/evidence.h"

namespace hexra::sim::tolk::evidence {

namespace {

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
void put32(Bytes &out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

// The fixed part is 114 bytes; payload_info follows without a length prefix, so its size is the
// total minus 114.
Bytes build(const Fields &f) {
  auto magic = as_bytes("TOLK-EV3");
  Bytes out(magic.begin(), magic.end());
  out.push_back(f.auth_mode);
  out.push_back(f.up_policy);
  out.insert(out.end(), f.session_id.begin(), f.session_id.end());
  put32(out, f.sequence);
  put32(out, f.uv_age_ms);
  put32(out, f.uv_window_ms);
  put32(out, f.up_age_ms);
  put32(out, f.up_window_ms);
  put32(out, f.sign_counter);
  out.insert(out.end(), f.ask_pub_hash.begin(), f.ask_pub_hash.end());
  out.insert(out.end(), f.payload_hash.begin(), f.payload_hash.end());
  out.insert(out.end(), f.payload_info.begin(), f.payload_info.end());
  return out;
}

}  // namespace hexra::sim::tolk::evidence
