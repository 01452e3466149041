// On Windows the serials come from the system as UTF-16 and the C runtime's
// conversions already follow the user's code page: no locale is switched.
#include "environment_locale.h"

namespace hexra::link {

EnvironmentLocale::EnvironmentLocale() noexcept = default;
EnvironmentLocale::~EnvironmentLocale() = default;

}  // namespace hexra::link
