// Whole-file reads and crash-safe replacement of small files (on Windows,
// file_io_win.cpp: reads only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hexra::sim {

// The file's bytes, or nothing when it cannot be read (or exceeds limit bytes).
std::optional<std::string> read_file(const std::string &path, std::size_t limit = 1 << 20);

// Replaces path atomically: writes a temporary file next to it, fsyncs it,
// renames it into place and fsyncs the directory. Throws std::system_error.
void write_file_atomic(const std::string &path, std::string_view content);

}  // namespace hexra::sim
