// Final replies into vorn_dgst_t.
#include "result.h"

#include <cstring>

#include "frames.h"

namespace hexra::engine {

// Copies a final's length-prefixed result out of the reply frame into the caller's digest record,
// after checking the reported length.
static_assert(kFinalReply.max == sizeof(vorn_dgst_t::dgst));

vorn_status_t read_result(const std::uint8_t *frame, vorn_dgst_t *md) noexcept {
  const std::uint32_t len = frame[kFinalReply.length];
  if (len > kFinalReply.max) return E_OVERFLOW;
  md->dlen = len;
  std::memcpy(md->dgst, frame + kFinalReply.bytes, len);
  // Zeroes the tail, so a shorter result leaves no bytes of an earlier one.
  std::memset(md->dgst + len, 0, sizeof md->dgst - len);
  return SUCCESS;
}

}  // namespace hexra::engine
