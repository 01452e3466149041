// A scripted device for protocol and engine-client tests: it stands in for
// libhexra's frame functions (cmd_buf_ptr_get, cmd_header_init, cmd_crc_calc,
// cmd_execution), records every request frame and answers each exchange with
// what the test queued. Link it instead of the link's objects, together with
// libhexra_tolk's or the engine client's objects.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "hexra/status.h"

namespace hexra::test {

struct Request {
  std::uint8_t sub = 0;               // frame byte 4
  std::uint8_t feature = 0;           // frame byte 3
  std::vector<std::uint8_t> frame;    // the whole request as sent (length field bytes)
  std::vector<std::uint8_t> payload;  // bytes 6 .. length-3
  std::uint16_t expected = 0;         // reply length asked of cmd_execution
  bool crc_ok = false;                // the frame's CRC was filled in before sending
  bool one_shot = false;              // sent through puf_cmd_execution (scripted_glue)
};

// CRC-16/XMODEM, as the device checks request frames.
std::uint16_t frame_crc(const std::uint8_t *p, std::size_t n);

class ScriptedDevice {
 public:
  static ScriptedDevice &instance();

  // Forget queued replies and recorded requests; the frame buffer is filled
  // with 0xEE so stale bytes are visible.
  void reset();

  // Next exchange: a frame with status byte 0 whose payload is `cbor`
  // (the rest of the 456-byte reply stays as the pattern fill).
  void reply(std::vector<std::uint8_t> cbor);
  // Next exchange: cmd_execution returns `status` (a transport failure or a
  // device frame status); nothing is written to the buffer.
  void fail(vorn_status_t status);
  // Next exchange: these exact bytes from frame offset 0.
  void reply_raw(std::vector<std::uint8_t> bytes);

  const std::vector<Request> &requests() const { return requests_; }
  std::size_t pending() const { return script_.size(); }

  // Used by the stand-in frame functions.
  std::uint8_t *buffer() { return buffer_.data(); }
  vorn_status_t execute(std::uint8_t *frame, std::uint16_t expected);
  void mark_last_one_shot() {
    if (!requests_.empty()) requests_.back().one_shot = true;
  }

 private:
  struct Step {
    enum Kind { Payload, Fail, Raw } kind;
    std::vector<std::uint8_t> bytes;
    vorn_status_t status = 0;
  };
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(2368, 0xEE);
  std::deque<Step> script_;
  std::vector<Request> requests_;
};

}  // namespace hexra::test
