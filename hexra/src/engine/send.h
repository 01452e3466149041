// Sending one engine request through the shared frame buffer: header, payload
// fields, CRC and the exchange. Reply fields are read from the same buffer
// after SUCCESS.
#pragma once

#include <cstdint>
#include <cstring>

#include "frames.h"
#include "hexra/link.h"
#include "link/envelope.h"

namespace hexra::engine {

// Fields and the wipe come from the link's frame envelope.
using namespace envelope::fields;
using hexra::wipe;

// The shared frame buffer with the header of `f` written.
std::uint8_t *begin_frame(const Frame &f) noexcept;

// CRC and exchange of a frame begun with begin_frame; the link's status as is.
vorn_status_t exchange_frame(const Frame &f, std::uint8_t *frame) noexcept;

// One request of `f` whose payload `fill(frame)` writes.
template <class Fill>
vorn_status_t send_frame(const Frame &f, Fill &&fill) noexcept {
  std::uint8_t *frame = begin_frame(f);
  fill(frame);
  return exchange_frame(f, frame);
}

// A request of `f` with no payload set.
inline vorn_status_t send_frame(const Frame &f) noexcept {
  return send_frame(f, [](std::uint8_t *) {});
}

// One data frame carrying `count` bytes (at most f.room).
vorn_status_t send_data(const DataFrame &f, const std::uint8_t *data, std::uint32_t count) noexcept;

}  // namespace hexra::engine
