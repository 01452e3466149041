#include "errors.h"

#include <cstring>

#include "wide.h"

namespace hexra::hidsim {

namespace {

thread_local std::wstring t_error;
thread_local bool t_hasError = false;

}  // namespace

void set_global_error(std::wstring text) {
  t_error = std::move(text);
  t_hasError = true;
}

void clear_global_error() { t_hasError = false; }

const wchar_t *global_error() { return t_hasError ? t_error.c_str() : L"Success"; }

std::wstring errno_text(int error) {
  return wide_from_utf8(std::strerror(error)).value_or(L"system error");
}

}  // namespace hexra::hidsim
