// Parser of the serial preference file (usb_serial.conf).
//
// One entry per line. A line of 63 bytes or more (its newline not counted) is
// skipped whole, however long it is. Leading and trailing white space is
// trimmed; empty lines, lines starting with '#' and the word AUTO in any case
// are skipped. Every other line is one serial, kept as written (inner spaces
// included). At most 16 entries are taken; the rest of the input is ignored.
//
// The parser does no I/O: bytes are fed in pieces of any size, so a caller
// can read a file of any length in fixed-size chunks.
#ifndef HEXRA_SRC_PREFERENCE_FILE_H
#define HEXRA_SRC_PREFERENCE_FILE_H

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace hexra {

inline constexpr std::size_t kPreferenceMaxEntries = 16;
// Lines of this many bytes or more are skipped.
inline constexpr std::size_t kPreferenceLineLimit = 63;

struct PreferenceEntry {
  std::array<char, kPreferenceLineLimit> text{};  // not terminated
  std::size_t length = 0;

  std::string_view view() const noexcept { return {text.data(), length}; }
};

class PreferenceList {
 public:
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool full() const noexcept { return count_ == kPreferenceMaxEntries; }
  const PreferenceEntry &operator[](std::size_t index) const noexcept { return entries_[index]; }
  std::span<const PreferenceEntry> entries() const noexcept { return {entries_.data(), count_}; }

  // Appends an entry; ignored once the list is full or the text is too long.
  void add(std::string_view text) noexcept;

 private:
  std::array<PreferenceEntry, kPreferenceMaxEntries> entries_{};
  std::size_t count_ = 0;
};

// Incremental form: feed() the input in pieces, then finish() once at the end.
class PreferenceParser {
 public:
  // Returns false once 16 entries are held: further input is not needed.
  bool feed(std::span<const unsigned char> bytes) noexcept;
  // Takes a last line that has no newline.
  void finish() noexcept;

  bool done() const noexcept { return list_.full(); }
  const PreferenceList &list() const noexcept { return list_; }

 private:
  void end_line() noexcept;

  PreferenceList list_;
  std::array<char, kPreferenceLineLimit> line_{};
  std::size_t line_length_ = 0;
  bool overlong_ = false;  // the current line reached the limit: drop it
};

// Parses a whole file held in memory.
PreferenceList parse_preference_file(std::span<const unsigned char> bytes) noexcept;

}  // namespace hexra

#endif
