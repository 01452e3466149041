/* The small CBOR codec of libhexra_tolk: definite-length items with
 * shortest-form heads; unsigned integers, byte and text strings, arrays and
 * maps. The encoder records overflow in a sticky flag; the decoder answers
 * "the value under this unsigned key" by walking the map. Nothing allocates. */
#ifndef HEXRA_TOLK_CBOR_H
#define HEXRA_TOLK_CBOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef HEXRA_TOLK_API
#define HEXRA_TOLK_API __attribute__((visibility("default")))
#endif

typedef struct {
  uint8_t *buf;
  size_t cap;
  size_t len;
  uint8_t ok; /* 1 while every write fitted; sticky 0 after an overflow */
} tolk_cbor_enc_t;

typedef struct {
  const uint8_t *ptr; /* first byte of the encoded map */
  size_t len;         /* window size; bytes after the map are never read */
} tolk_cbor_dec_t;

enum {
  TOLK_CBOR_UINT = 0,
  TOLK_CBOR_BSTR = 1,
  TOLK_CBOR_TSTR = 2,
  TOLK_CBOR_ARRAY = 3,
  TOLK_CBOR_MAP = 4
};

typedef struct {
  uint32_t kind;      /* TOLK_CBOR_* */
  uint64_t value;     /* integer; element count (array); pair count (map); 0 for strings */
  const uint8_t *ptr; /* string content, or first element of an array/map; NULL for integers */
  size_t len;         /* string length; 0 otherwise */
} tolk_cbor_item_t;

HEXRA_TOLK_API void tolk_cbor_enc_init(tolk_cbor_enc_t *enc, uint8_t *buf, size_t cap);
HEXRA_TOLK_API void tolk_cbor_enc_uint(tolk_cbor_enc_t *enc, uint64_t v);
HEXRA_TOLK_API void tolk_cbor_enc_bstr(tolk_cbor_enc_t *enc, const uint8_t *data, size_t n);
HEXRA_TOLK_API void tolk_cbor_enc_tstr(tolk_cbor_enc_t *enc, const char *text, size_t n);
HEXRA_TOLK_API void tolk_cbor_enc_map(tolk_cbor_enc_t *enc, uint64_t npairs);
HEXRA_TOLK_API void tolk_cbor_enc_arr(tolk_cbor_enc_t *enc, uint64_t n);
HEXRA_TOLK_API void tolk_cbor_enc_kv_uint(tolk_cbor_enc_t *enc, uint64_t key, uint64_t v);
HEXRA_TOLK_API void tolk_cbor_enc_kv_bstr(tolk_cbor_enc_t *enc, uint64_t key, const uint8_t *data,
                                          size_t n);
HEXRA_TOLK_API void tolk_cbor_enc_kv_tstr(tolk_cbor_enc_t *enc, uint64_t key, const char *text,
                                          size_t n);

HEXRA_TOLK_API bool tolk_cbor_dec_init(tolk_cbor_dec_t *dec, const uint8_t *buf, size_t len);
HEXRA_TOLK_API bool tolk_cbor_map_find(const tolk_cbor_dec_t *dec, uint64_t key,
                                       tolk_cbor_item_t *item);
HEXRA_TOLK_API bool tolk_cbor_get_uint(const tolk_cbor_dec_t *dec, uint64_t key, uint64_t *out);
HEXRA_TOLK_API bool tolk_cbor_get_bstr_exact(const tolk_cbor_dec_t *dec, uint64_t key,
                                             const uint8_t **out_ptr, size_t n);
HEXRA_TOLK_API bool tolk_cbor_get_bstr_max(const tolk_cbor_dec_t *dec, uint64_t key,
                                           const uint8_t **out_ptr, size_t *out_len, size_t max);
HEXRA_TOLK_API bool tolk_cbor_get_tstr(const tolk_cbor_dec_t *dec, uint64_t key, char *dst,
                                       size_t cap);

#ifdef __cplusplus
}
#endif

#endif
