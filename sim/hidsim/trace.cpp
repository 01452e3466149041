#include "trace.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"

namespace hexra::hidsim {

void trace(std::string_view line) {
  const char *path = std::getenv("HEXRA_SIM_TRACE");
  if (path == nullptr || *path == '\0') {
    return;
  }
  sim::Fd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return;
  }
  std::string text(line);
  text += '\n';
  // One write with O_APPEND: lines of several processes do not interleave.
  [[maybe_unused]] ssize_t written = ::write(fd.get(), text.data(), text.size());
}

}  // namespace hexra::hidsim
