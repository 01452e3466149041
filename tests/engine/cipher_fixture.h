// Helpers of the cipher-stream tests: replies carrying output (and a tag),
// the keys and IVs the tests send, and an output buffer whose untouched
// bytes stay visible.
#pragma once

#include <cstring>
#include <utility>

#include "engine_fixture.h"

namespace hexra::engine_test {

inline const Bytes kKey = pattern(80, 0x80);  // longer than any key field
inline const Bytes kKey2 = pattern(80, 0x30);
inline const Bytes kIv = pattern(128, 0x50);

inline std::uintptr_t addr(const Bytes &b) { return reinterpret_cast<std::uintptr_t>(b.data()); }

inline void append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

// A reply with output count `count` and `bytes` behind it (bytes may be fewer
// than count: an overflowing count is reported without the bytes).
inline Bytes output_reply(std::uint8_t count, const Bytes &bytes) {
  Bytes p{count};
  append(p, bytes);
  return p;
}

// The same with a tag at frame offset `tag_at` (payload offset tag_at - 6).
inline Bytes output_reply(std::uint8_t count, const Bytes &bytes, std::size_t tag_at,
                          const Bytes &tag) {
  Bytes p = output_reply(count, bytes);
  p.resize(tag_at - 6, 0);
  append(p, tag);
  return p;
}

// The output buffer of a call: prefilled so bytes the client did not write
// stay 0xA5; the count starts at a value the client must overwrite.
struct OutBuf {
  Bytes bytes = Bytes(1200, 0xA5);
  std::uint32_t count = 0xA5A5A5A5u;

  std::uint8_t *data() { return bytes.data(); }
  Bytes written() const { return slice(bytes, 0, count); }
  // No byte behind the count was touched.
  bool clean_after(std::size_t n) const {
    for (std::size_t i = n; i < bytes.size(); ++i) {
      if (bytes[i] != 0xA5) return false;
    }
    return true;
  }
};

// Bytes [off, off + n) of a request still hold the buffer's fill: not set.
inline bool not_set(const Bytes &frame, std::size_t off, std::size_t n) {
  return slice(frame, off, n) == Bytes(n, 0xEE);
}

}  // namespace hexra::engine_test
