// The pairs of a reply's map, walked once, for replies read field by field:
// each lookup then costs a scan of the keys instead of a walk of the map.
// Lookups answer exactly as tolk_cbor_map_find and its typed getters do: the
// first pair with the key, and nothing for a key behind an item that does not
// parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hexra/tolk_cbor.h"

namespace hexra::tolk::cbor {

class MapIndex {
 public:
  explicit MapIndex(const tolk_cbor_dec_t &dec);

  bool find(std::uint64_t key, tolk_cbor_item_t *item) const;
  bool get_uint(std::uint64_t key, std::uint64_t *out) const;
  bool get_bstr_exact(std::uint64_t key, const std::uint8_t **out, std::size_t n) const;

 private:
  static constexpr std::size_t kPairs = 32;  // more than any reply read this way holds
  const tolk_cbor_dec_t &dec_;
  std::uint64_t keys_[kPairs];
  tolk_cbor_item_t values_[kPairs];
  std::size_t count_ = 0;
  bool whole_ = false;  // every pair up to the map's end or its first bad item is here
};

}  // namespace hexra::tolk::cbor
