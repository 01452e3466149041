// The PKCS#11 engine, features 0x0A-0x13, backed by the software token of
// token.h. Every request carries the 256-byte request tag (the word of
// hexra_p11_tag.h, then zero bytes) and its arguments after it; every reply
// is the call's fixed length with 32-bit little-endian fields and the CK_RV
// at the call's offset. Handles on the wire are the device's own 32-bit
// handles. The frame layouts are in layouts.h and listed in sim/README.md.
#include <algorithm>
#include <array>
#include <string_view>

#include "features/features.h"
#include "features/p11/handlers.h"
#include "hexra_p11_tag.h"

namespace hexra::sim {

namespace p11 {

namespace {

// The request tag: the build's word, then zero bytes.
bool tag_valid(const Request &request) {
  if (request.payload.size() < wire::kTagSize) {
    return false;
  }
  std::array<std::uint8_t, wire::kTagSize> expected{};
  constexpr std::string_view kWord = HEXRA_P11_TAG;
  std::copy(kWord.begin(), kWord.end(), expected.begin());
  return std::equal(expected.begin(), expected.end(), request.payload.begin());
}

}  // namespace

Reply serve(std::span<const EngineCommand> table, FeatureContext &context, const Request &request) {
  if (!tag_valid(request)) {
    // Frames too short to hold a tag fail the length check instead.
    for (const EngineCommand &command : table) {
      if (command.sub == request.sub && request.payload.size() + kFrameMinSize == command.total) {
        return {engine::st::kWrongRequestTag, {}};
      }
    }
  }
  return engine::dispatch_engine(table, context, request);
}

}  // namespace p11

void register_p11_feature(Dispatcher &dispatcher) {
  p11::register_slot_token(dispatcher);
  p11::register_sessions(dispatcher);
  p11::register_keys(dispatcher);
  p11::register_objects(dispatcher);
  p11::register_operations(dispatcher);
}

}  // namespace hexra::sim
