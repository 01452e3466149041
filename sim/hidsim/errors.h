// The library-wide error text behind hid_error(NULL). It is kept per thread,
// so the pointer handed out stays valid until the same thread's next call.
#pragma once

#include <string>

namespace hexra::hidsim {

void set_global_error(std::wstring text);
void clear_global_error();
const wchar_t *global_error();  // L"Success" when there is none

// errno as text, for error messages.
std::wstring errno_text(int error);

}  // namespace hexra::hidsim
