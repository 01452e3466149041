// Block buffering of streaming engines: a context holds the start of a block
// not yet sent; every full block goes to the device in a frame of its own.
// Shared by every family that streams in blocks (hash and HMAC: 64 or 128,
// CMAC and ciphers: 16, ChaCha: 64).
#pragma once

#include <cstdint>
#include <cstring>

#include "hexra/status.h"

namespace hexra::engine {

// The context's side of a stream: `held` bytes of a `block`-byte block in `buf`.
struct BlockBuffer {
  std::uint8_t *buf;
  std::uint32_t &held;
  std::uint32_t block;
};

// Feeds `len` bytes of `msg`. `send(bytes, count)` sends one frame of `count`
// bytes. Fills the held block first, then sends whole blocks straight from
// `msg` and keeps the tail. On a failed send the copied bytes stay in the
// buffer but `held` keeps its old value; the stream must be restarted.
template <class Send>
vorn_status_t feed_blocks(BlockBuffer b, const std::uint8_t *msg, std::uint32_t len,
                          Send &&send) noexcept {
  const std::uint32_t room = b.block - b.held;
  const std::uint32_t n = len < room ? len : room;
  if (n != 0) std::memcpy(b.buf + b.held, msg, n);
  if (len < room) {
    b.held += len;
    return SUCCESS;
  }
  vorn_status_t st = send(b.buf, b.block);
  if (st != SUCCESS) return st;
  const std::uint8_t *rest = msg + n;
  std::uint32_t left = len - n;
  for (; left >= b.block; left -= b.block, rest += b.block) {
    st = send(rest, b.block);
    if (st != SUCCESS) return st;
  }
  if (left != 0) std::memcpy(b.buf, rest, left);
  b.held = left;
  return SUCCESS;
}

// Sends the held partial block, if any, as one shorter frame.
template <class Send>
vorn_status_t flush_blocks(BlockBuffer b, Send &&send) noexcept {
  if (b.held == 0) return SUCCESS;
  return send(b.buf, b.held);
}

// A context whose counts could not come from an init: refused before any
// copy so a stale or foreign record never moves bytes out of bounds.
inline bool valid_buffer(std::uint32_t held, std::uint32_t block, std::uint32_t capacity) {
  return block != 0 && block <= capacity && held < block;
}

}  // namespace hexra::engine
