/*
 * Copies the unsigned-keyed pairs of a map into parallel arrays during construction, then answers
 * lookups by scanning them, falling back to a full walk only when the arrays overflowed. The
 * decoder is held by reference and byte strings are views into its window, so both must outlive
 * the index.
 */
#include "cbor_index.h"

#include "cbor_walk.h"

namespace hexra::tolk::cbor {

MapIndex::MapIndex(const tolk_cbor_dec_t &dec) : dec_(dec) {
  whole_ = true;  // unless the pairs outnumber the index (below)
  if (dec.ptr == nullptr || dec.len == 0) return;
  Cursor c{dec.ptr, dec.ptr + dec.len};
  std::uint64_t pairs = 0;
  if (!read_map_head(c, &pairs)) return;  // no key is found, as with the lookup
  for (std::uint64_t i = 0; i < pairs; ++i) {
    // Only unsigned keys use up room: with 32 stored, any further pair ends the walk.
    if (count_ == kPairs) {
      whole_ = false;  // the rest is left to the lookup
      return;
    }
    tolk_cbor_item_t k;
    tolk_cbor_item_t v;
    // whole_ stays true here, so a missing key fails without a second walk.
    if (!read_item(c, &k, nullptr, 0) || !read_item(c, &v, nullptr, 0)) return;
    if (k.kind == TOLK_CBOR_UINT) {
      keys_[count_] = k.value;
      values_[count_] = v;
      ++count_;
    }
  }
}

bool MapIndex::find(std::uint64_t key, tolk_cbor_item_t *item) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (keys_[i] == key) {
      *item = values_[i];
      return true;
    }
  }
  return !whole_ && tolk_cbor_map_find(&dec_, key, item);
}

bool MapIndex::get_uint(std::uint64_t key, std::uint64_t *out) const {
  tolk_cbor_item_t it;
  if (!find(key, &it) || it.kind != TOLK_CBOR_UINT) return false;
  *out = it.value;
  return true;
}

bool MapIndex::get_bstr_exact(std::uint64_t key, const std::uint8_t **out, std::size_t n) const {
  tolk_cbor_item_t it;
  if (!find(key, &it) || it.kind != TOLK_CBOR_BSTR || it.len != n) return false;
  *out = it.ptr;
  return true;
}

}  // namespace hexra::tolk::cbor
