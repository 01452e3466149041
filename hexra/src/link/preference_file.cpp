/*
 * Collects bytes into lines and keeps those that hold a serial. feed gathers a line in line_ and
 * has end_line judge it at the newline; finish does the same for an unterminated last line. The
 * partial line and its overlong mark survive between calls, so a line may span pieces.
 * parse_preference_file runs these steps over one buffer.
 */
#include "preference_file.h"

#include <algorithm>

namespace hexra {
namespace {

bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_auto(std::string_view text) noexcept {
  static constexpr std::string_view kAuto = "auto";
  if (text.size() != kAuto.size()) return false;
  for (std::size_t i = 0; i < kAuto.size(); ++i) {
    char c = text[i];
    // Folds ASCII letters only, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAuto[i]) return false;
  }
  return true;
}

}  // namespace

void PreferenceList::add(std::string_view text) noexcept {
  if (full() || text.size() > kPreferenceLineLimit) return;
  PreferenceEntry &entry = entries_[count_++];
  std::copy(text.begin(), text.end(), entry.text.begin());
  entry.length = text.size();
}

void PreferenceParser::end_line() noexcept {
  if (!overlong_) {
    const std::string_view raw(line_.data(), line_length_);
    const std::string_view text = trim(raw);
    // A NUL byte makes the line something other than text: never a serial.
    const bool binary = raw.find('\0') != std::string_view::npos;
    // Tested after trimming, so an indented '#' also starts a comment.
    if (!binary && !text.empty() && text.front() != '#' && !is_auto(text)) list_.add(text);
  }
  line_length_ = 0;
  overlong_ = false;
}

bool PreferenceParser::feed(std::span<const unsigned char> bytes) noexcept {
  for (const unsigned char byte : bytes) {
    // Checked before each byte, so nothing after the newline of the 16th entry is looked at.
    if (done()) return false;
    if (byte == '\n') {
      end_line();
    } else if (!overlong_) {
      // With 62 bytes held, 62 + 1 reaches 63 and the next byte drops the line.
      if (line_length_ + 1 >= kPreferenceLineLimit) {
        overlong_ = true;  // 63 bytes without a newline: skip to the next one
      } else {
        line_[line_length_++] = static_cast<char>(byte);
      }
    }
  }
  return !done();
}

void PreferenceParser::finish() noexcept {
  if (!done() && (line_length_ > 0 || overlong_)) end_line();
}

PreferenceList parse_preference_file(std::span<const unsigned char> bytes) noexcept {
  PreferenceParser parser;
  parser.feed(bytes);
  parser.finish();
  return parser.list();
}

}  // namespace hexra
