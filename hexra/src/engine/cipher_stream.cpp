/*
 * Moves cipher data between callers and the device, with the field offsets taken from layout
 * records instead of being coded per family. Updates pass through feed, which cuts input into
 * blocks and hands each to send_data; that exchanges one frame and appends the reply's output. A
 * final flushes the held tail before sending the closing frame. The AEAD calls add a phase that
 * decides when associated data ends and payload begins. Held count and phase are references into
 * the caller's context, so a stream needs its init first and its calls in order.
 */
#include "cipher_stream.h"

#include <cstring>

#include "send.h"

namespace hexra::engine {
namespace {

void put_if(std::uint8_t *frame, std::uint16_t offset, std::uint32_t v) noexcept {
  if (has(offset)) put_u8(frame, offset, v);
}

// Appends the output of the reply in `frame`. A count above the layout's
// room is E_OVERFLOW and nothing is copied.
vorn_status_t append_output(const OutputReply &r, const std::uint8_t *frame, Output o) noexcept {
  // The count comes from the reply, so it is checked against the layout before it sizes a copy.
  // The caller's capacity is not known here; out must have space for all replies.
  const std::uint32_t n = frame[r.count];
  if (n > r.room) return E_OVERFLOW;
  // *o.count is also the write position: at 16, a reply of 16 bytes lands in out[16] to out[31]
  // and the count becomes 32.
  if (n != 0) std::memcpy(o.out + *o.count, frame + r.bytes, n);
  *o.count += n;
  return SUCCESS;
}

// One data frame; its output is appended to `o`, or ignored without one.
vorn_status_t send_data(const CipherStream &s, std::uint8_t flag, const std::uint8_t *data,
                        std::uint32_t count, const Output *o) noexcept {
  const CipherDataFrame &f = s.update;
  std::uint8_t *frame = begin_frame(f.frame);
  put_if(frame, f.mode, s.mode);
  put_u8(frame, f.direction, s.direction);
  put_if(frame, f.flag, flag);
  put_u32(frame, f.count, count);
  // count must fit the layout's data room. It does because feed passes at most one block, and the
  // families set the block size from that room.
  if (count != 0) std::memcpy(frame + f.data, data, count);
  const vorn_status_t st = exchange_frame(f.frame, frame);
  if (st != SUCCESS || o == nullptr) return st;
  return append_output(f.reply, frame, *o);
}

// The lambda may capture by reference because feed_blocks calls it only before returning.
vorn_status_t feed(const CipherStream &s, BlockBuffer b, std::uint8_t flag, const Output *o,
                   const std::uint8_t *in, std::uint32_t inlen) noexcept {
  return feed_blocks(b, in, inlen, [&](const std::uint8_t *p, std::uint32_t n) {
    return send_data(s, flag, p, n, o);
  });
}

// After associated data: its held tail with flag 1, then an empty payload
// frame unless a whole payload block follows at once.
vorn_status_t open_payload(const CipherStream &s, AeadState a, std::uint32_t inlen) noexcept {
  // In phase 0 there is no associated data to close, and in phase 2 it is closed already.
  if (a.phase != 1) return SUCCESS;
  if (a.b.held != 0) {
    const vorn_status_t st = send_data(s, kAssociatedData, a.b.buf, a.b.held, nullptr);
    if (st != SUCCESS) return st;
    // Associated data and payload share the buffer, so the tail must be dropped before payload is
    // copied in. With 16-byte blocks, 20 bytes of associated data leave 4 to send here.
    a.b.held = 0;
  }
  // The buffer is empty now, so an input of at least one block produces a payload frame right
  // away. With 16-byte blocks, 15 bytes need the empty frame and 16 do not.
  if (inlen < a.b.block) {
    const vorn_status_t st = send_data(s, kPayload, nullptr, 0, nullptr);
    if (st != SUCCESS) return st;
  }
  a.phase = 2;
  return SUCCESS;
}

}  // namespace

vorn_status_t send_cipher_init(const CipherInitFrame &f, const CipherInit &init) noexcept {
  std::uint8_t *frame = begin_frame(f.frame);
  put_if(frame, f.mode, init.mode);
  put_u8(frame, f.direction, init.direction);
  put_if(frame, f.cipher, init.cipher);
  put_key(f.key, frame, init.key);
  if (has(f.key2.type)) put_key(f.key2, frame, init.key2);
  // Layouts with a flag always take iv_room bytes and ignore iv_len, so iv must point to that
  // many.
  if (has(f.iv_flag)) {
    put_u8(frame, f.iv_flag, init.iv != nullptr ? 1u : 0u);
    if (init.iv != nullptr) std::memcpy(frame + f.iv, init.iv, f.iv_room);
  }
  if (has(f.iv_len)) {
    put_u8(frame, f.iv_len, init.iv_len);
    if (init.iv_len != 0) std::memcpy(frame + f.iv, init.iv, init.iv_len);
  }
  put_if(frame, f.mode_param, init.mode_param);
  if (has(f.aad_len)) put_u64(frame, f.aad_len, init.aad_len);
  if (has(f.payload_len)) put_u64(frame, f.payload_len, init.payload_len);
  if (has(f.tag_len)) put_u32(frame, f.tag_len, init.tag_len);
  if (has(f.ext) && init.ext != nullptr) std::memcpy(frame + f.ext, init.ext, 8);
  return exchange_frame(f.frame, frame);
}

vorn_status_t cipher_update(const CipherStream &s, BlockBuffer b, Output o, const std::uint8_t *in,
                            std::uint32_t inlen) noexcept {
  *o.count = 0;
  return feed(s, b, kPayload, &o, in, inlen);
}

vorn_status_t cipher_final(const CipherStream &s, BlockBuffer b, Output o,
                           const FinalTag &tag) noexcept {
  *o.count = 0;
  // The tail is sent with the payload flag, so AEAD callers must have closed the associated data
  // first, as aead_final does.
  vorn_status_t st = flush_blocks(
      b, [&](const std::uint8_t *p, std::uint32_t n) { return send_data(s, kPayload, p, n, &o); });
  if (st != SUCCESS) return st;
  const CipherFinalFrame &f = s.final_frame;
  std::uint8_t *frame = begin_frame(f.frame);
  put_if(frame, f.mode, s.mode);
  put_u8(frame, f.direction, s.direction);
  if (has(f.tag_len)) put_u32(frame, f.tag_len, tag.send_len);
  if (tag.send != nullptr && tag.send_len != 0) std::memcpy(frame + f.tag, tag.send, tag.send_len);
  st = exchange_frame(f.frame, frame);
  if (st != SUCCESS) return st;
  st = append_output(f.reply, frame, o);
  if (st != SUCCESS) return st;
  if (tag.receive != nullptr && tag.receive_len != 0) {
    // receive_len is not checked here; callers keep it within the layout's tag room.
    std::memcpy(tag.receive, frame + f.reply.tag, tag.receive_len);
  }
  return SUCCESS;
}

vorn_status_t aead_update_aad(const CipherStream &s, AeadState a, const std::uint8_t *in,
                              std::uint32_t inlen) noexcept {
  if (a.phase == 2) return E_PARAM;
  // Even an empty input counts as associated data and moves the phase on.
  if (a.phase == 0) a.phase = 1;
  return feed(s, a.b, kAssociatedData, nullptr, in, inlen);
}

vorn_status_t aead_update_payload(const CipherStream &s, AeadState a, Output o,
                                  const std::uint8_t *in, std::uint32_t inlen) noexcept {
  *o.count = 0;
  const vorn_status_t st = open_payload(s, a, inlen);
  if (st != SUCCESS) return st;
  return feed(s, a.b, kPayload, &o, in, inlen);
}

vorn_status_t aead_update(const CipherStream &s, AeadState a, std::uint8_t *out,
                          std::uint32_t *outlen, const std::uint8_t *in,
                          std::uint32_t inlen) noexcept {
  if (out == nullptr) return aead_update_aad(s, a, in, inlen);
  if (outlen == nullptr) return E_PARAM;
  return aead_update_payload(s, a, {out, outlen}, in, inlen);
}

vorn_status_t aead_final(const CipherStream &s, AeadState a, Output o,
                         const FinalTag &tag) noexcept {
  *o.count = 0;
  // A length of 0 is below any block size, so a stream with only associated data gets its empty
  // payload frame before the final.
  const vorn_status_t st = open_payload(s, a, 0);
  if (st != SUCCESS) return st;
  return cipher_final(s, a.b, o, tag);
}

}  // namespace hexra::engine
