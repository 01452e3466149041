#include "log.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace hexra::host {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can start a sequence one_line escapes: controls, and the lead
// bytes of the C1 controls and of U+2028/U+2029.
bool may_start_escape(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2; }

// Length of the sequence at `i` that one_line escapes, or 0 to keep it.
std::size_t escaped_length(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (!may_start_escape(c)) return 0;
  if (c < 0x20 || c == 0x7F) return 1;
  const auto next = [&](std::size_t k) {
    return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u;
  };
  if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return 2;  // C1 controls
  if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return 3;  // U+2028/9
  return 0;
}

void append_escape(std::string &out, std::string_view seq) {
  const auto c = static_cast<unsigned char>(seq[0]);
  switch (seq.size()) {
    case 1:
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      return;
    case 2: {
      const auto cp = static_cast<unsigned char>(seq[1]);  // U+0080..U+009F
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
      return;
    }
    default: out += static_cast<unsigned char>(seq[2]) == 0xA8 ? "\\u2028" : "\\u2029";
  }
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = escaped_length(text, i);
    if (n == 0) {
      out += text[i++];
    } else {
      append_escape(out, text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Appends `text` as one line: most lines hold no byte that can start an
// escaped sequence, one quick pass tells, and only the others go through
// one_line.
void append_line(std::string &out, std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
    return may_start_escape(static_cast<unsigned char>(ch));
  });
  if (plain) {
    out.append(text);
  } else {
    out += one_line(text);
  }
  out += '\n';
}

}  // namespace

// One write per call: a line and its end reach the sink together, so lines of
// other writers to the same file never land inside it.
void Log::line(std::string_view text) { lines({text}); }

void Log::lines(std::initializer_list<std::string_view> texts) {
  std::size_t size = 0;
  for (std::string_view t : texts) size += t.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::string_view t : texts) append_line(out, t);
  std::fwrite(out.data(), 1, out.size(), sink_);
  std::fflush(sink_);
}

Log &host_log() {
  static Log log;
  return log;
}

std::string seconds_3(double seconds) {
  // Not printf: the device link sets the process locale from the environment,
  // and a decimal comma has no place in the log's figures.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace hexra::host
