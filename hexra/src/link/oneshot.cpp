// The one-shot execution: open the command interface on the library's own
// serial (taking the device and its cross-process lock), exchange one frame,
// close it again. For callers that hold nothing between calls: the PKCS#11
// module and the engine's calls made with no interface open.
#include "frame.h"
#include "hexra/link.h"

extern "C" {

vorn_status_t puf_cmd_execution(uint8_t *frame, uint16_t expected) {
  static constexpr const char *kFn = "puf_cmd_execution";
  if (frame == nullptr) return E_IO_ARG;

  vorn_status_t st = vorn_cmd_iface_init(serial_number);
  if (st == E_BUSY) {
    vorn_app_log("app_err", ": ", kFn, "device is in use by another process, ret = %d",
                 static_cast<int>(E_BUSY));
    return E_BUSY;
  }
  if (st != SUCCESS) {
    vorn_app_log("app_err", ": ", kFn, "vorn_cmd_iface_init failed, ret = %d",
                 static_cast<int>(st));
    return st;
  }

  // The line's text is fixed (log readers match it): its "cmdcode" is the
  // frame's feature byte and its "feature" the sub-command.
  const unsigned feature = frame[hexra::frame::kOffFeature];
  const unsigned sub = frame[hexra::frame::kOffSub];
  const unsigned tx = hexra::frame::length(frame);
  const vorn_status_t result = cmd_execution(frame, expected);
  if (result != SUCCESS) {
    vorn_app_log("app_err", ": ", kFn,
                 "cmd_execution failed, ret = %d (cmdcode 0x%02x feature 0x%02x tx %u rx %u)",
                 static_cast<int>(result), feature, sub, tx, static_cast<unsigned>(expected));
  }
  st = vorn_cmd_iface_deinit();
  if (st != SUCCESS) {
    vorn_app_log("app_err", ": ", kFn, "vorn_cmd_iface_deinit failed, status = %d",
                 static_cast<int>(st));
  }
  return result;
}

}  // extern "C"
