// CBOR decoder: answers "the value under unsigned key k" by walking the map at
// the start of the window, validating every item passed over. No tree, no
// allocation; views point into the caller's window.
#include <cstdint>
#include <cstring>

#include "cbor_walk.h"
#include "hexra/tolk_cbor.h"

namespace hexra::tolk::cbor {
namespace {

constexpr std::uint8_t kMajorUint = 0;
constexpr std::uint8_t kMajorBstr = 2;
constexpr std::uint8_t kMajorTstr = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;

std::uint64_t remaining(const Cursor &c) { return static_cast<std::uint64_t>(c.end - c.pos); }

}  // namespace

// One head: major type, additional information and argument. Argument bytes
// must lie inside the window; additional information 28-31 fails.
static bool read_head(Cursor &c, std::uint8_t *major, std::uint8_t *ai, std::uint64_t *arg) {
  if (c.pos >= c.end) return false;
  const std::uint8_t b = *c.pos++;
  *major = static_cast<std::uint8_t>(b >> 5);
  *ai = static_cast<std::uint8_t>(b & 0x1F);
  if (*ai <= 23) {
    *arg = *ai;
    return true;
  }
  if (*ai > 27) return false;
  const unsigned nbytes = 1u << (*ai - 24);  // 1, 2, 4, 8
  if (remaining(c) < nbytes) return false;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < nbytes; ++i) v = (v << 8) | *c.pos++;
  *arg = v;
  return true;
}

// The item reader behind every lookup.
static bool rd_item(Cursor &c, tolk_cbor_item_t *item, std::uint8_t *ai_out, unsigned depth) {
  if (depth > kMaxDepth) return false;
  std::uint8_t major = 0;
  std::uint8_t ai = 0;
  std::uint64_t arg = 0;
  if (!read_head(c, &major, &ai, &arg)) return false;
  switch (major) {
    case kMajorUint: *item = tolk_cbor_item_t{TOLK_CBOR_UINT, arg, nullptr, 0}; break;
    case kMajorBstr:
    case kMajorTstr:
      if (arg > remaining(c)) return false;
      *item = tolk_cbor_item_t{major == kMajorBstr ? TOLK_CBOR_BSTR : TOLK_CBOR_TSTR, 0, c.pos,
                               static_cast<size_t>(arg)};
      c.pos += arg;
      break;
    case kMajorArray:
    case kMajorMap: {
      *item =
          tolk_cbor_item_t{major == kMajorArray ? TOLK_CBOR_ARRAY : TOLK_CBOR_MAP, arg, c.pos, 0};
      const unsigned per_entry = major == kMajorArray ? 1 : 2;
      tolk_cbor_item_t scratch;
      // Every item takes at least one byte, so a count larger than the window
      // fails at the window end without counting it out.
      for (std::uint64_t i = 0; i < arg; ++i) {
        for (unsigned k = 0; k < per_entry; ++k) {
          if (!rd_item(c, &scratch, nullptr, depth + 1)) return false;
        }
      }
      break;
    }
    default:  // negative integers, tags, simple values and floats
      return false;
  }
  if (ai_out != nullptr) *ai_out = ai;
  return true;
}

bool read_item(Cursor &c, tolk_cbor_item_t *item, std::uint8_t *ai, unsigned depth) {
  return rd_item(c, item, ai, depth);
}

bool read_map_head(Cursor &c, std::uint64_t *pairs) {
  std::uint8_t major = 0;
  std::uint8_t ai = 0;
  return read_head(c, &major, &ai, pairs) && major == kMajorMap;
}

}  // namespace hexra::tolk::cbor

namespace cbor = hexra::tolk::cbor;

extern "C" {

bool tolk_cbor_dec_init(tolk_cbor_dec_t *dec, const uint8_t *buf, size_t len) {
  dec->ptr = buf;
  dec->len = len;
  return buf != nullptr && len > 0 && (buf[0] >> 5) == 5;
}

bool tolk_cbor_map_find(const tolk_cbor_dec_t *dec, uint64_t key, tolk_cbor_item_t *item) {
  if (dec->ptr == nullptr || dec->len == 0) return false;
  cbor::Cursor c{dec->ptr, dec->ptr + dec->len};
  std::uint64_t npairs = 0;
  if (!cbor::read_map_head(c, &npairs)) return false;
  for (std::uint64_t i = 0; i < npairs; ++i) {
    tolk_cbor_item_t k;
    tolk_cbor_item_t v;
    if (!cbor::read_item(c, &k, nullptr, 0)) return false;
    if (!cbor::read_item(c, &v, nullptr, 0)) return false;
    if (k.kind == TOLK_CBOR_UINT && k.value == key) {
      *item = v;
      return true;
    }
  }
  return false;
}

bool tolk_cbor_get_uint(const tolk_cbor_dec_t *dec, uint64_t key, uint64_t *out) {
  tolk_cbor_item_t it;
  if (!tolk_cbor_map_find(dec, key, &it) || it.kind != TOLK_CBOR_UINT) return false;
  *out = it.value;
  return true;
}

bool tolk_cbor_get_bstr_exact(const tolk_cbor_dec_t *dec, uint64_t key, const uint8_t **out_ptr,
                              size_t n) {
  tolk_cbor_item_t it;
  if (!tolk_cbor_map_find(dec, key, &it) || it.kind != TOLK_CBOR_BSTR || it.len != n) {
    return false;
  }
  *out_ptr = it.ptr;
  return true;
}

bool tolk_cbor_get_bstr_max(const tolk_cbor_dec_t *dec, uint64_t key, const uint8_t **out_ptr,
                            size_t *out_len, size_t max) {
  tolk_cbor_item_t it;
  if (!tolk_cbor_map_find(dec, key, &it) || it.kind != TOLK_CBOR_BSTR || it.len > max) {
    return false;
  }
  *out_ptr = it.ptr;
  *out_len = it.len;
  return true;
}

bool tolk_cbor_get_tstr(const tolk_cbor_dec_t *dec, uint64_t key, char *dst, size_t cap) {
  tolk_cbor_item_t it;
  if (cap == 0 || !tolk_cbor_map_find(dec, key, &it) || it.kind != TOLK_CBOR_TSTR ||
      it.len > cap - 1) {
    return false;
  }
  if (it.len > 0) std::memcpy(dst, it.ptr, it.len);
  dst[it.len] = '\0';
  return true;
}

}  // extern "C"
