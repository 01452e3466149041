// The library-wide error text behind hid_error(NULL). It is kept per thread,
// so the pointer handed out stays valid until the same thread's next call.
#pragma once

#include <string>

namespace hexra::hidsim {

void setGlobalError(std::wstring text);
void clearGlobalError();
const wchar_t *globalError();  // L"Success" when there is none

// errno as text, for error messages.
std::wstring errnoText(int error);

}  // namespace hexra::hidsim
