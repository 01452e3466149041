// Builds CBOR bytes for tests, independently of the library's encoder, so a
// test can state a reply (or an expected request) item by item, including
// items the library never writes (negative integers, tags, floats,
// indefinite lengths, non-shortest heads).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace hexra::tolk_test::cb {

using Bytes = std::vector<std::uint8_t>;

// A head of major type `major` with shortest-form argument `v`.
inline Bytes head(unsigned major, std::uint64_t v) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  Bytes out;
  auto be = [&](int nbytes) {
    for (int i = nbytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  if (v <= 23) {
    out.push_back(static_cast<std::uint8_t>(m | v));
  } else if (v <= 0xFF) {
    out.push_back(m | 24);
    be(1);
  } else if (v <= 0xFFFF) {
    out.push_back(m | 25);
    be(2);
  } else if (v <= 0xFFFFFFFF) {
    out.push_back(m | 26);
    be(4);
  } else {
    out.push_back(m | 27);
    be(8);
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes u(std::uint64_t v) { return head(0, v); }
inline Bytes neg(std::uint64_t n) { return head(1, n); }  // the integer -1 - n
inline Bytes bytes(const Bytes &b) { return cat({head(2, b.size()), b}); }
inline Bytes bytes(std::size_t n, std::uint8_t fill) { return bytes(Bytes(n, fill)); }
inline Bytes text(std::string_view s) {
  return cat({head(3, s.size()), Bytes(s.begin(), s.end())});
}
inline Bytes array(std::initializer_list<Bytes> items) {
  Bytes out = head(4, items.size());
  for (const auto &i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}
// Key-value pairs of a map put together at run time (a reply a test edits,
// a reply that carries what a table row gives).
using Pairs = std::vector<std::pair<std::uint64_t, Bytes>>;
// A map of `pairs`, in the order given.
inline Bytes map_of(const Pairs &pairs) {
  Bytes out = head(5, pairs.size());
  for (const auto &[k, v] : pairs) {
    const Bytes key = u(k);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
// A map with unsigned-integer keys, in the order given.
inline Bytes map(std::initializer_list<std::pair<std::uint64_t, Bytes>> pairs) {
  return map_of(Pairs(pairs));
}
// A map with keys given as encoded items (text keys, repeated keys, ...).
inline Bytes map_raw(std::initializer_list<std::pair<Bytes, Bytes>> pairs) {
  Bytes out = head(5, pairs.size());
  for (const auto &[k, v] : pairs) {
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}
inline Bytes tag(std::uint64_t t, const Bytes &item) { return cat({head(6, t), item}); }
inline Bytes float64(double) { return Bytes{0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}; }  // 1.0
inline Bytes indefinite_bytes() { return Bytes{0x5F, 0x41, 0x00, 0xFF}; }

}  // namespace hexra::tolk_test::cb
