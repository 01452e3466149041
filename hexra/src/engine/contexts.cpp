// Constructors and destructors of the engine contexts: heap records of the
// family's size, returned uninitialised (every init clears its record).
#include <cstdlib>

#include "hexra/engine.h"

// The argument is a type name, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define HEXRA_CONTEXT(type)                                                         \
  type *type##_new(void) { return static_cast<type *>(std::malloc(sizeof(type))); } \
  vorn_status_t type##_free(type *ctx) {                                            \
    std::free(ctx);                                                                 \
    return SUCCESS;                                                                 \
  }
// NOLINTEND(bugprone-macro-parentheses)

extern "C" {

HEXRA_CONTEXT(vorn_hmac_ctx)
HEXRA_CONTEXT(vorn_cmac_ctx)
HEXRA_CONTEXT(vorn_sp38a_ctx)
HEXRA_CONTEXT(vorn_sp38c_ctx)
HEXRA_CONTEXT(vorn_sp38d_ctx)
HEXRA_CONTEXT(vorn_sp38e_ctx)
HEXRA_CONTEXT(vorn_chacha_ctx)

}  // extern "C"
