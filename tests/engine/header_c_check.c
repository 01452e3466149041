/* include/hexra/engine.h as a C translation unit: the records and their size
 * checks compile as C11 too. */
#include "hexra/engine.h"

size_t engine_header_c_record_sizes(void);
size_t engine_header_c_record_sizes(void) {
  return sizeof(vorn_hmac_ctx) + sizeof(vorn_cmac_ctx) + sizeof(vorn_dgst_t);
}
