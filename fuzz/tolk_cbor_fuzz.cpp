// The TOLK CBOR decoder over arbitrary bytes: lookups and getters for a few
// keys, and a walk over every array or map value found. Every view must lie
// inside the window; the input is copied into a buffer of exactly its size so
// the sanitizers see any read past the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cbor_index.h"
#include "cbor_walk.h"
#include "hexra/tolk_cbor.h"

namespace {

namespace cbor = hexra::tolk::cbor;

const std::uint8_t *g_begin = nullptr;
const std::uint8_t *g_end = nullptr;

void check_view(const tolk_cbor_item_t &it) {
  if (it.kind == TOLK_CBOR_UINT) {
    if (it.ptr != nullptr || it.len != 0) std::abort();
    return;
  }
  if (it.kind > TOLK_CBOR_MAP) std::abort();
  if (it.ptr < g_begin || it.ptr > g_end) std::abort();
  if (it.len > static_cast<std::size_t>(g_end - it.ptr)) std::abort();
  if ((it.kind == TOLK_CBOR_ARRAY || it.kind == TOLK_CBOR_MAP) && it.len != 0) std::abort();
  if ((it.kind == TOLK_CBOR_BSTR || it.kind == TOLK_CBOR_TSTR) && it.value != 0) std::abort();
}

// Walks the elements of a container the lookup accepted: each must read.
void walk(const tolk_cbor_dec_t &dec, const tolk_cbor_item_t &container, unsigned depth) {
  cbor::Cursor c = cbor::elements(dec, container);
  const std::uint64_t n = container.kind == TOLK_CBOR_MAP ? 2 * container.value : container.value;
  for (std::uint64_t i = 0; i < n; ++i) {
    tolk_cbor_item_t el;
    std::uint8_t ai = 0;
    if (!cbor::read_item(c, &el, &ai, depth)) std::abort();  // validated by the lookup already
    if (ai > 27) std::abort();
    check_view(el);
    if ((el.kind == TOLK_CBOR_ARRAY || el.kind == TOLK_CBOR_MAP) && depth < cbor::kMaxDepth) {
      walk(dec, el, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto buf = std::make_unique<std::uint8_t[]>(size);
  if (size > 0) std::memcpy(buf.get(), data, size);
  g_begin = buf.get();
  g_end = buf.get() + size;

  tolk_cbor_dec_t dec;
  tolk_cbor_dec_init(&dec, buf.get(), size);
  const cbor::MapIndex fields(dec);
  for (const std::uint64_t key :
       {0ull, 1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 24ull, 40ull, 0x100000000ull}) {
    tolk_cbor_item_t it;
    // The index answers every lookup as the walk does.
    tolk_cbor_item_t indexed;
    const bool found = tolk_cbor_map_find(&dec, key, &it);
    if (fields.find(key, &indexed) != found) std::abort();
    if (found && (indexed.kind != it.kind || indexed.value != it.value || indexed.ptr != it.ptr ||
                  indexed.len != it.len)) {
      std::abort();
    }
    if (found) {
      check_view(it);
      if (it.kind == TOLK_CBOR_ARRAY || it.kind == TOLK_CBOR_MAP) walk(dec, it, 1);
    }
    std::uint64_t u = 0;
    tolk_cbor_get_uint(&dec, key, &u);
    const std::uint8_t *p = nullptr;
    if (tolk_cbor_get_bstr_exact(&dec, key, &p, 32) && (p < g_begin || p + 32 > g_end)) {
      std::abort();
    }
    std::size_t n = 0;
    if (tolk_cbor_get_bstr_max(&dec, key, &p, &n, 448) && (n > 448 || p + n > g_end)) std::abort();
    char text[24];
    if (tolk_cbor_get_tstr(&dec, key, text, sizeof text) && std::strlen(text) > 23) {
      // embedded zero bytes make strlen shorter, never longer
      std::abort();
    }
  }
  return 0;
}
