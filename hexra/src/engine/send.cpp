// The engine's request exchange over the link's frame functions.
#include "send.h"

namespace hexra::engine {

// Carries a request from its Frame description to the link: begin_frame writes the header, the
// caller fills the payload in the returned buffer, and exchange_frame sends it with the reply size
// the description names.
std::uint8_t *begin_frame(const Frame &f) noexcept {
  return envelope::begin(envelope::Area::kAsIs, f.total, kEngineCommand, f.feature, f.sub);
}

vorn_status_t exchange_frame(const Frame &f, std::uint8_t *frame) noexcept {
  return envelope::send(frame, f.reply, cmd_execution);
}

vorn_status_t send_data(const DataFrame &f, const std::uint8_t *data,
                        std::uint32_t count) noexcept {
  return send_frame(f.frame, [&](std::uint8_t *frame) {
    put_u32(frame, f.count, count);
    if (count != 0) std::memcpy(frame + f.data, data, count);
  });
}

}  // namespace hexra::engine
