// The host's log: line-oriented text, each line written and flushed at once.
// Standard error by default (a file on Windows, chosen at start-up).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace hexra::host {

class Log {
 public:
  explicit Log(std::FILE *sink = stderr) : sink_(sink) {}
  void line(std::string_view text);
  void set_sink(std::FILE *sink) { sink_ = sink; }

 private:
  std::FILE *sink_;
};

// The process-wide log the host's parts write to.
Log &host_log();

// Seconds with millisecond resolution, as log lines show durations: "0.123".
std::string seconds_3(double seconds);

}  // namespace hexra::host
