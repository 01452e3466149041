// The host's log: line-oriented text, each line written and flushed at once.
// Standard error by default (a file on Windows, chosen at start-up).
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace hexra::host {

class Log {
 public:
  explicit Log(std::FILE *sink = stderr) : sink_(sink) {}
  // Writes `text` as exactly one line: control characters in it are escaped
  // (see one_line), so no text a peer sent can start a line of its own.
  void line(std::string_view text);
  // Several lines, as line() writes each, in one write.
  void lines(std::initializer_list<std::string_view> texts);
  void set_sink(std::FILE *sink) { sink_ = sink; }

 private:
  std::FILE *sink_;
};

// The process-wide log the host's parts write to.
Log &host_log();

// `text` with every character that could break or hide a line escaped: the C0
// controls and DEL as \n, \r, \t or \xNN; the C1 controls (U+0080-U+009F) as
// \xNN; the Unicode line and paragraph separators as \u2028 and \u2029.
// Everything else, backslashes included, is kept as it is.
std::string one_line(std::string_view text);

// Seconds with millisecond resolution, as log lines show durations: "0.123".
std::string seconds_3(double seconds);

}  // namespace hexra::host
