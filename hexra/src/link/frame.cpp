// The shared frame buffer, frame header and CRC.
#include "hexra/link.h"

#include "crc16.h"
#include "frame.h"

namespace {
alignas(64) std::uint8_t g_frame_buf[HEXRA_FRAME_BUF_SIZE];

// Frames handed to the CRC operations must be at least 8 bytes and fit the
// shared buffer; anything else is refused instead of reading outside it.
bool plausible_length(std::uint16_t len) {
  return len >= HEXRA_FRAME_MIN_SIZE && len <= HEXRA_FRAME_BUF_SIZE;
}
}  // namespace

extern "C" {

uint8_t *cmd_buf_ptr_get(void) { return g_frame_buf; }

void cmd_header_init(uint8_t *frame, uint32_t length, uint32_t command, uint32_t feature,
                     uint32_t sub) {
  if (frame == nullptr) return;
  hexra::frame::set_length(frame, static_cast<std::uint16_t>(length & 0xFFFFu));
  frame[hexra::frame::kOffCommand] = static_cast<std::uint8_t>(command & 0xFFu);
  frame[hexra::frame::kOffFeature] = static_cast<std::uint8_t>(feature & 0xFFu);
  frame[hexra::frame::kOffSub] = static_cast<std::uint8_t>(sub & 0xFFu);
  frame[hexra::frame::kOffStatus] = 0;
}

vorn_status_t cmd_crc_calc(uint8_t *frame) {
  if (frame == nullptr) return E_INVALID;
  const std::uint16_t len = hexra::frame::length(frame);
  if (!plausible_length(len)) return E_INVALID;
  const std::uint16_t crc = hexra::crc16_xmodem({frame, static_cast<std::size_t>(len - 2u)});
  frame[len - 2u] = static_cast<std::uint8_t>(crc & 0xFFu);
  frame[len - 1u] = static_cast<std::uint8_t>(crc >> 8);
  return SUCCESS;
}

vorn_status_t cmd_crc_check(const uint8_t *frame) {
  if (frame == nullptr) return E_ERROR;
  const std::uint16_t len = hexra::frame::length(frame);
  if (!plausible_length(len)) return E_ERROR;
  const std::uint16_t crc = hexra::crc16_xmodem({frame, static_cast<std::size_t>(len - 2u)});
  if (frame[len - 2u] != (crc & 0xFFu) || frame[len - 1u] != (crc >> 8)) return E_ERROR;
  return SUCCESS;
}

}  // extern "C"
