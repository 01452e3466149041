#include "features/tolk/evidence.h"

namespace hexra::sim::tolk::evidence {

namespace {

void put32(Bytes &out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

Bytes build(const Fields &f) {
  auto magic = asBytes("TOLK-EV3");
  Bytes out(magic.begin(), magic.end());
  out.push_back(f.authMode);
  out.push_back(f.upPolicy);
  out.insert(out.end(), f.sessionId.begin(), f.sessionId.end());
  put32(out, f.sequence);
  put32(out, f.uvAgeMs);
  put32(out, f.uvWindowMs);
  put32(out, f.upAgeMs);
  put32(out, f.upWindowMs);
  put32(out, f.signCounter);
  out.insert(out.end(), f.askPubHash.begin(), f.askPubHash.end());
  out.insert(out.end(), f.payloadHash.begin(), f.payloadHash.end());
  out.insert(out.end(), f.payloadInfo.begin(), f.payloadInfo.end());
  return out;
}

}  // namespace hexra::sim::tolk::evidence
