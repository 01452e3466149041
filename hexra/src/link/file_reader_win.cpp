/*
 * Converts the path to wide text, opens it and inspects the opened handle before the reader keeps
 * it. Each failure on the way ends as INVALID_HANDLE_VALUE, the one value ok() tests for.
 */
#include <windows.h>

#include <string>

#include "file_reader.h"
#include "wide_text.h"

namespace hexra::link {

namespace {

// Opens without following a link; a reparse point or a folder is refused.
HANDLE open_plain(const char *path) noexcept {
  // Building the wide string can throw, which would end the process if it left this noexcept
  // function.
  try {
    const std::wstring wide = narrow_to_wide(path);
    if (wide.empty()) return INVALID_HANDLE_VALUE;
    HANDLE h =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    // The attributes are asked of the handle, not the path, so they describe the very file that
    // will be read.
    if (h != INVALID_HANDLE_VALUE &&
        (GetFileInformationByHandle(h, &info) == 0 ||
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
             0)) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
    return h;
  } catch (...) {
    return INVALID_HANDLE_VALUE;
  }
}

}  // namespace

FileReader::FileReader(const char *path) noexcept
    : handle_(reinterpret_cast<std::intptr_t>(open_plain(path))) {}

FileReader::~FileReader() {
  if (ok()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool FileReader::ok() const noexcept {
  return reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE;
}

std::size_t FileReader::read(unsigned char *bytes, std::size_t size) noexcept {
  DWORD n = 0;
  // ReadFile counts in 32 bits; a larger size is cut, not wrapped.
  const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (ReadFile(reinterpret_cast<HANDLE>(handle_), bytes, want, &n, nullptr) == 0) return 0;
  return n;
}

}  // namespace hexra::link
