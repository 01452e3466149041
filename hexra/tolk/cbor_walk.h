// Item-by-item reading of CBOR inside a decoder window, for commands that need
// more than "the value under key k": walking the elements of an array (or the
// pairs of a map) one at a time and seeing how each element's head was encoded.
//
// Usage, for an array found with tolk_cbor_map_find:
//
//   tolk_cbor_item_t arr;                      // kind TOLK_CBOR_ARRAY
//   if (!tolk_cbor_map_find(&dec, 3, &arr)) ...
//   cbor::Cursor c = cbor::elements(dec, arr); // first element .. window end
//   for (uint64_t i = 0; i < arr.value; ++i) {
//     tolk_cbor_item_t el;
//     std::uint8_t ai;
//     if (!cbor::read_item(c, &el, &ai, 1)) ...  // ai: 0-23, 24, 25, 26 or 27
//   }
//
// read_item applies exactly the rules of the map lookup: definite lengths only,
// unsigned integers, byte and text strings, arrays and maps; negative integers,
// tags, floats, simple values and indefinite lengths fail; nothing is read
// outside [pos, end); containers are validated down to their last element and
// nesting beyond depth 4 fails. The view it fills points into the window.
#pragma once

#include <cstdint>

#include "hexra/tolk_cbor.h"

namespace hexra::tolk::cbor {

// The deepest nesting level an item may sit at; the map's own keys and values
// are at level 0, their elements at level 1, and so on.
inline constexpr unsigned kMaxDepth = 4;

// A reading position inside a window: the next byte to read and one past the
// window's last byte. read_item never looks at or beyond `end`.
struct Cursor {
  const std::uint8_t *pos;
  const std::uint8_t *end;
};

// Reads the item at c.pos, nested at level `depth`, and moves c.pos past it
// (past all of its elements for an array or map). On success fills `item`
// (kind, value, ptr, len exactly as the map lookup reports them) and, when
// `ai` is not null, the head's additional information (the low five bits of
// the head byte: 0-23 the argument itself, 24/25/26/27 for 1/2/4/8 argument
// bytes). On failure returns false; `item`, `ai` and the cursor are then
// unspecified.
bool read_item(Cursor &c, tolk_cbor_item_t *item, std::uint8_t *ai, unsigned depth);

// Reads the head of the map at c.pos and moves c.pos to its first key: its
// number of pairs. False when the item there is not a map or its head does not
// read (additional information 28-31, argument bytes beyond the window).
bool read_map_head(Cursor &c, std::uint64_t *pairs);

// A cursor on the first element of `container` (an array or map view that a
// lookup or read_item returned from the window of `dec`), ending at the end of
// that window. For a map the elements come as key, value, key, value, ...
inline Cursor elements(const tolk_cbor_dec_t &dec, const tolk_cbor_item_t &container) {
  return Cursor{container.ptr, dec.ptr + dec.len};
}

}  // namespace hexra::tolk::cbor
