/*
 * Implements the three services on Win32 calls; the functions share no state.
 */
#include <windows.h>

#include "os.h"

namespace hexra::hidsim {

void append_to_file(const char *path, std::string_view text) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

std::uint64_t monotonic_ns() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
  const auto hz = static_cast<std::uint64_t>(frequency.QuadPart);
  // Whole seconds and the remainder are scaled apart, because ticks * 1'000'000'000 at 10 MHz
  // would overflow 64 bits after about half an hour. There, 25'000'001 ticks give 2 s plus
  // 500'000'100 ns.
  return ticks / hz * 1'000'000'000u + ticks % hz * 1'000'000'000u / hz;
}

}  // namespace hexra::hidsim
