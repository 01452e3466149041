/*
 * Sends a message to the engine in block-sized update frames, then asks for its digest with a
 * final frame that gets no fields here. The final frame goes out only once the held bytes were
 * accepted.
 */
#include "digest_stream.h"

#include "result.h"
#include "send.h"

namespace hexra::engine {

vorn_status_t digest_update(BlockBuffer b, const DataFrame &update, const std::uint8_t *msg,
                            std::uint32_t len) noexcept {
  return feed_blocks(
      b, msg, len, [&](const std::uint8_t *p, std::uint32_t n) { return send_data(update, p, n); });
}

vorn_status_t digest_final(BlockBuffer b, const DataFrame &update, const Frame &final_frame,
                           vorn_dgst_t *md) noexcept {
  vorn_status_t st = flush_blocks(
      b, [&](const std::uint8_t *p, std::uint32_t n) { return send_data(update, p, n); });
  if (st != SUCCESS) return st;
  std::uint8_t *frame = begin_frame(final_frame);
  st = exchange_frame(final_frame, frame);
  if (st != SUCCESS) return st;
  // The reply is read from the buffer that held the request.
  return read_result(frame, md);
}

}  // namespace hexra::engine
