// Serials travel as UTF-8 in the simulator's files and as wchar_t strings
// through hidapi; the conversion does not depend on the process locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hexra::hidsim {

std::optional<std::wstring> wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

}  // namespace hexra::hidsim
