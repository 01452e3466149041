#include "errors.h"

#include <cstring>

#include "wide.h"

namespace hexra::hidsim {

namespace {

thread_local std::wstring t_error;
thread_local bool t_hasError = false;

}  // namespace

void setGlobalError(std::wstring text) {
  t_error = std::move(text);
  t_hasError = true;
}

void clearGlobalError() { t_hasError = false; }

const wchar_t *globalError() { return t_hasError ? t_error.c_str() : L"Success"; }

std::wstring errnoText(int error) {
  return wideFromUtf8(std::strerror(error)).value_or(L"system error");
}

}  // namespace hexra::hidsim
