// Diagnostic feature 0xFE of the simulator, for tests of the transport:
//   0x01 echo        reply payload = request payload
//   0x02 sized reply request payload: u16 LE N (8..2368); reply is a frame of
//                    total length N whose payload bytes are i & 0xFF
#include <cstdint>

#include "dispatch.h"
#include "features/features.h"
#include "sim_status.h"

namespace hexra::sim {

namespace {

constexpr std::uint8_t kFeatureDiag = 0xFE;
constexpr std::uint8_t kSubEcho = 0x01;
constexpr std::uint8_t kSubSizedReply = 0x02;

Reply echo(FeatureContext &, const Request &request) {
  return {status::kOk, Bytes(request.payload.begin(), request.payload.end())};
}

Reply sized_reply(FeatureContext &, const Request &request) {
  if (request.payload.size() < 2) {
    return {status::kBadPayload, {}};
  }
  std::size_t total = frame_length(request.payload);
  if (total < kFrameMinSize || total > kFrameMaxSize) {
    return {status::kBadPayload, {}};
  }
  Bytes payload(total - kFrameMinSize);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>(i & 0xFFu);
  }
  return {status::kOk, std::move(payload)};
}

constexpr SubCommand kSubCommands[] = {
    {kSubEcho, echo},
    {kSubSizedReply, sized_reply},
};

Reply handle_diag(FeatureContext &context, const Request &request) {
  return dispatch_sub(kSubCommands, context, request);
}

}  // namespace

void register_diag_feature(Dispatcher &dispatcher) { dispatcher.add(kFeatureDiag, handle_diag); }

}  // namespace hexra::sim
