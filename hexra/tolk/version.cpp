// The library's own version; needs no device.
#include "hexra/tolk.h"
#include "hexra_version.h"

extern "C" const char *hexra_tolk_get_version(uint32_t *major, uint32_t *minor, uint32_t *patch) {
  if (major != nullptr) *major = HEXRA_VERSION_MAJOR;
  if (minor != nullptr) *minor = HEXRA_VERSION_MINOR;
  if (patch != nullptr) *patch = HEXRA_VERSION_PATCH;
  return HEXRA_VERSION_TEXT;
}
