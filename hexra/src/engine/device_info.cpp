// Device information (feature 22), unique identifier and run-time version
// (feature 0). The first two can run with no command interface open: they
// bind a device when none is bound and use the one-shot exchange, which
// opens the interface, exchanges and closes it again.
#include <cstring>

#include "frames.h"
#include "hexra/engine.h"
#include "hexra/link.h"
#include "send.h"

namespace hexra::engine {
namespace {

static_assert(kUid.out_room == VORN_UID_LEN);
static_assert(sizeof(vorn_dev_info_t::text) == 32 + 1);

// Exchanges a frame on the open interface, or else through the one-shot
// exchange on the library's own serial, binding one first when there is none
// (vorn_start's failure is returned as is). `open` is the interface's state
// before the frame was begun.
vorn_status_t exchange_anyhow(const Frame &f, std::uint8_t *frame, bool open) noexcept {
  return envelope::send(frame, f.reply, open ? cmd_execution : puf_cmd_execution);
}

// Binds the library's serial when none is bound yet.
vorn_status_t bind_serial(const char *caller) noexcept {
  if (serial_number[0] != L'\0') return SUCCESS;
  return vorn_start(caller);
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

vorn_status_t vorn_get_dev_info(vorn_dev_info_t *info) {
  if (info == nullptr) return E_INVALID;
  // On an open interface the one-shot exchange could not open it again: ask
  // on the open one instead, and leave it open.
  const bool open = cmd_iface_is_open() != 0;
  if (!open) {
    const vorn_status_t st = bind_serial("vorn_get_dev_info");
    if (st != SUCCESS) return st;
  }
  std::uint8_t *frame = begin_frame(kDevInfo);
  const vorn_status_t st = exchange_anyhow(kDevInfo, frame, open);
  if (st != SUCCESS) return st;
  const DevInfoReply &r = kDevInfoReply;
  info->word0 = get_u32(frame, r.word0);
  std::memcpy(info->text, frame + r.text, sizeof info->text - 1);
  info->text[sizeof info->text - 1] = '\0';
  info->half0 = static_cast<std::uint16_t>(frame[r.half0] | (frame[r.half0 + 1] << 8));
  info->word1 = get_u32(frame, r.word1);
  info->half1 = static_cast<std::uint16_t>(frame[r.half1] | (frame[r.half1 + 1] << 8));
  std::memcpy(info->tail, frame + r.tail, sizeof info->tail);
  return SUCCESS;
}

vorn_status_t vorn_get_uid(uint8_t *uid, uint32_t selector) {
  if (uid == nullptr) return E_PARAM;
  const bool open = cmd_iface_is_open() != 0;
  if (!open) {
    const vorn_status_t st = bind_serial("cmd_get_uid");
    if (st != SUCCESS) return st;
  }
  std::uint8_t *frame = begin_frame(kUid.frame);
  put_u8(frame, kUid.a, selector);
  const vorn_status_t st = exchange_anyhow(kUid.frame, frame, open);
  if (st != SUCCESS) return st;
  std::memcpy(uid, frame + kUid.out, kUid.out_room);
  return SUCCESS;
}

vorn_status_t vorn_rt_version(uint32_t *out1, uint32_t *out2) {
  if (out1 == nullptr || out2 == nullptr) return E_PARAM;
  const vorn_status_t st = send_frame(kRtVersion.frame);
  if (st != SUCCESS) return st;
  const std::uint8_t *frame = cmd_buf_ptr_get();
  *out1 = get_u32(frame, kRtVersion.out);
  *out2 = get_u32(frame, kRtVersion.out + 4);
  return SUCCESS;
}

}  // extern "C"
