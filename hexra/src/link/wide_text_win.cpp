/*
 * Converts in two passes, the first to measure and the second to write; the length -1 makes both
 * counts include the terminating null.
 */
#include <windows.h>

#include "wide_text.h"

namespace hexra::link {

std::wstring narrow_to_wide(const char *text) {
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  // 0 is a failed conversion and 1 is the terminator alone.
  if (n <= 1) return L"";
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, out.data(), n) != n) return L"";
  out.pop_back();  // the terminator
  return out;
}

}  // namespace hexra::link
