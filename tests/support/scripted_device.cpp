/*
 * Plays the device's side of a frame exchange from a queue. A test queues steps, the client code
 * builds its request in the shared buffer through the C functions at the end, and cmd_execution
 * passes it to execute, which records it, takes one step off the queue and writes any answer over
 * the same buffer. Everything goes through a single instance, so queue and records carry over
 * between tests until reset.
 */
#include "scripted_device.h"

#include <algorithm>
#include <cstring>

#include "hexra/link.h"

namespace hexra::test {

// CRC-16/XMODEM of the frame, as the device checks it.
std::uint16_t frame_crc(const std::uint8_t *p, std::size_t n) {
  // Bits shifted past bit 15 pile up in the wider register without affecting the 0x8000 test, and
  // the final mask drops them. For the single byte 0x01, seven shifts give 0x8000 and the eighth
  // gives 0x11021, so the result is 0x1021.
  unsigned crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<unsigned>(p[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
  }
  return static_cast<std::uint16_t>(crc & 0xFFFFu);
}

ScriptedDevice &ScriptedDevice::instance() {
  static ScriptedDevice device;
  return device;
}

void ScriptedDevice::reset() {
  std::fill(buffer_.begin(), buffer_.end(), 0xEE);
  script_.clear();
  requests_.clear();
}

void ScriptedDevice::reply(std::vector<std::uint8_t> cbor) {
  script_.push_back({Step::Payload, std::move(cbor), 0});
}
void ScriptedDevice::fail(vorn_status_t status) { script_.push_back({Step::Fail, {}, status}); }
void ScriptedDevice::reply_raw(std::vector<std::uint8_t> bytes) {
  script_.push_back({Step::Raw, std::move(bytes), 0});
}

vorn_status_t ScriptedDevice::execute(std::uint8_t *frame, std::uint16_t expected) {
  Request req;
  const std::size_t len = static_cast<std::size_t>(frame[0] | (frame[1] << 8));
  // The length field comes from the caller, so it is capped at the buffer's size to keep the copy
  // inside it.
  const std::size_t n = std::min<std::size_t>(len, buffer_.size());
  req.frame.assign(frame, frame + n);
  req.feature = frame[3];
  req.sub = frame[4];
  req.expected = expected;
  // Six header bytes and two CRC bytes make the smallest full frame. A shorter one is still
  // recorded, with an empty payload and crc_ok false.
  if (n >= 8) {
    req.payload.assign(frame + 6, frame + n - 2);
    const std::uint16_t crc = frame_crc(frame, n - 2);
    req.crc_ok = frame[n - 2] == (crc & 0xFF) && frame[n - 1] == (crc >> 8);
  }
  // Recorded before the script is consulted, so failed and unanswered exchanges show up in
  // requests() too.
  requests_.push_back(std::move(req));

  if (script_.empty()) return E_IO_READ;  // a silent device
  Step step = std::move(script_.front());
  script_.pop_front();
  switch (step.kind) {
    case Step::Fail: return step.status;
    case Step::Raw:
      if (!step.bytes.empty()) {
        std::memcpy(frame, step.bytes.data(), std::min(step.bytes.size(), buffer_.size()));
      }
      return SUCCESS;
    case Step::Payload: {
      // The length counts header and CRC: 10 payload bytes give 18, while 500 are cut to 448 and
      // give 456. Bytes 3 and 4 keep the request's values, and no CRC is written.
      const std::size_t total = std::min<std::size_t>(step.bytes.size() + 8, 456);
      frame[0] = static_cast<std::uint8_t>(total & 0xFF);
      frame[1] = static_cast<std::uint8_t>(total >> 8);
      frame[2] = 0xEF;
      frame[5] = 0;
      if (!step.bytes.empty()) {
        std::memcpy(frame + 6, step.bytes.data(), std::min<std::size_t>(step.bytes.size(), 448));
      }
      return SUCCESS;
    }
  }
  return E_ERROR;
}

}  // namespace hexra::test

// The four frame functions the libraries' objects use, for the test binaries.
extern "C" {
uint8_t *cmd_buf_ptr_get(void) { return hexra::test::ScriptedDevice::instance().buffer(); }

void cmd_header_init(uint8_t *frame, uint32_t length, uint32_t command, uint32_t feature,
                     uint32_t sub) {
  frame[0] = static_cast<uint8_t>(length & 0xFF);
  frame[1] = static_cast<uint8_t>((length >> 8) & 0xFF);
  frame[2] = static_cast<uint8_t>(command);
  frame[3] = static_cast<uint8_t>(feature);
  frame[4] = static_cast<uint8_t>(sub);
  frame[5] = 0;
}

vorn_status_t cmd_crc_calc(uint8_t *frame) {
  const std::size_t len = static_cast<std::size_t>(frame[0] | (frame[1] << 8));
  // With a length of 0 or 1, len - 2 would wrap to a huge size.
  if (len < 8) return E_INVALID;
  const std::uint16_t crc = hexra::test::frame_crc(frame, len - 2);
  frame[len - 2] = static_cast<uint8_t>(crc & 0xFF);
  frame[len - 1] = static_cast<uint8_t>(crc >> 8);
  return SUCCESS;
}

vorn_status_t cmd_execution(uint8_t *frame, uint16_t expected) {
  return hexra::test::ScriptedDevice::instance().execute(frame, expected);
}
}
