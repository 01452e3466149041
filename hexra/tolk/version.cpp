// The library's own version; needs no device.
#include "hexra/tolk.h"

extern "C" const char *hexra_tolk_get_version(uint32_t *major, uint32_t *minor, uint32_t *patch) {
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 2;
  if (patch != nullptr) *patch = 0;
  return "1.2.0";
}
