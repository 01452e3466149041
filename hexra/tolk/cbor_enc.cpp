// CBOR encoder: definite-length items with shortest-form heads, written into a
// caller buffer. Overflow is recorded in the sticky `ok` flag; once it is 0,
// nothing more is written until the encoder is initialised again.
#include <cstdint>
#include <cstring>

#include "hexra/tolk_cbor.h"

namespace {

constexpr std::uint8_t kMajorUint = 0;
constexpr std::uint8_t kMajorBstr = 2;
constexpr std::uint8_t kMajorTstr = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;

// One byte, only while every earlier write fitted and there is room.
void put(tolk_cbor_enc_t *enc, std::uint8_t b) {
  if (enc->ok != 1 || enc->len >= enc->cap) {
    enc->ok = 0;
    return;
  }
  enc->buf[enc->len++] = b;
}

// `nbytes` low bytes of v, most significant first.
void put_be(tolk_cbor_enc_t *enc, std::uint64_t v, int nbytes) {
  for (int i = nbytes - 1; i >= 0; --i) put(enc, static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The head of major type `major` with argument `value`, in shortest form.
static void enc_head(tolk_cbor_enc_t *enc, std::uint8_t major, std::uint64_t value) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (value <= 23) {
    put(enc, static_cast<std::uint8_t>(m | value));
  } else if (value <= 0xFF) {
    put(enc, m | 24);
    put_be(enc, value, 1);
  } else if (value <= 0xFFFF) {
    put(enc, m | 25);
    put_be(enc, value, 2);
  } else if (value <= 0xFFFFFFFF) {
    put(enc, m | 26);
    put_be(enc, value, 4);
  } else {
    put(enc, m | 27);
    put_be(enc, value, 8);
  }
}

// A string item: the head, then the content all-or-nothing.
static void enc_string(tolk_cbor_enc_t *enc, std::uint8_t major, const void *data, size_t n) {
  enc_head(enc, major, n);
  if (enc->ok != 1 || n > enc->cap - enc->len) {
    enc->ok = 0;
    return;
  }
  if (n > 0) std::memcpy(enc->buf + enc->len, data, n);
  enc->len += n;
}

extern "C" {

void tolk_cbor_enc_init(tolk_cbor_enc_t *enc, uint8_t *buf, size_t cap) {
  enc->buf = buf;
  enc->cap = cap;
  enc->len = 0;
  enc->ok = 1;
}

void tolk_cbor_enc_uint(tolk_cbor_enc_t *enc, uint64_t v) { enc_head(enc, kMajorUint, v); }

void tolk_cbor_enc_bstr(tolk_cbor_enc_t *enc, const uint8_t *data, size_t n) {
  enc_string(enc, kMajorBstr, data, n);
}

void tolk_cbor_enc_tstr(tolk_cbor_enc_t *enc, const char *text, size_t n) {
  enc_string(enc, kMajorTstr, text, n);
}

void tolk_cbor_enc_map(tolk_cbor_enc_t *enc, uint64_t npairs) { enc_head(enc, kMajorMap, npairs); }

void tolk_cbor_enc_arr(tolk_cbor_enc_t *enc, uint64_t n) { enc_head(enc, kMajorArray, n); }

void tolk_cbor_enc_kv_uint(tolk_cbor_enc_t *enc, uint64_t key, uint64_t v) {
  tolk_cbor_enc_uint(enc, key);
  tolk_cbor_enc_uint(enc, v);
}

void tolk_cbor_enc_kv_bstr(tolk_cbor_enc_t *enc, uint64_t key, const uint8_t *data, size_t n) {
  tolk_cbor_enc_uint(enc, key);
  tolk_cbor_enc_bstr(enc, data, n);
}

void tolk_cbor_enc_kv_tstr(tolk_cbor_enc_t *enc, uint64_t key, const char *text, size_t n) {
  tolk_cbor_enc_uint(enc, key);
  tolk_cbor_enc_tstr(enc, text, n);
}

}  // extern "C"
