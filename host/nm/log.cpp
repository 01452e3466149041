#include "log.h"

namespace hexra::host {

void Log::line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), sink_);
  std::fputc('\n', sink_);
  std::fflush(sink_);
}

Log &host_log() {
  static Log log;
  return log;
}

std::string seconds_3(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

}  // namespace hexra::host
