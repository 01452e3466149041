#include "environment_locale.h"

namespace hexra::link {

EnvironmentLocale::EnvironmentLocale() noexcept {
  own_ = newlocale(LC_ALL_MASK, "", nullptr);
  if (own_ != nullptr) previous_ = uselocale(own_);
}

EnvironmentLocale::~EnvironmentLocale() {
  if (own_ == nullptr) return;
  uselocale(previous_);
  freelocale(own_);
}

}  // namespace hexra::link
