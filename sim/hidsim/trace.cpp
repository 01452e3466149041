/*
 * Appends each line to the file HEXRA_SIM_TRACE names, and does nothing when that is unset or
 * empty.
 */
#include "trace.h"

#include <cstdlib>
#include <string>

#include "os.h"

namespace hexra::hidsim {

void trace(std::string_view line) {
  const char *path = std::getenv("HEXRA_SIM_TRACE");
  if (path == nullptr || *path == '\0') {
    return;
  }
  std::string text(line);
  text += '\n';
  append_to_file(path, text);
}

}  // namespace hexra::hidsim
