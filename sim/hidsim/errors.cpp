#include "errors.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "wide.h"

namespace hexra::hidsim {

namespace {

// Trivially destructible, so the error functions stay usable from exit
// handlers that run after the thread's thread_local destructors.
thread_local wchar_t t_error[256];
thread_local bool t_hasError = false;

}  // namespace

void set_global_error(std::wstring text) {
  const std::size_t n = std::min(text.size(), std::size(t_error) - 1);
  std::wmemcpy(t_error, text.data(), n);
  t_error[n] = L'\0';
  t_hasError = true;
}

void clear_global_error() { t_hasError = false; }

const wchar_t *global_error() { return t_hasError ? t_error : L"Success"; }

std::wstring errno_text(int error) {
  return wide_from_utf8(std::strerror(error)).value_or(L"system error");
}

}  // namespace hexra::hidsim
