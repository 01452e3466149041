#include "environment_locale.h"

namespace hexra::link {

namespace {

// Built once per process: building a locale reads its files, which every
// opening of the device would pay for otherwise. Freed when the library's
// static objects go (at exit, or at unload).
class Cached {
 public:
  Cached() noexcept : locale_(newlocale(LC_ALL_MASK, "", nullptr)) {}
  ~Cached() {
    if (locale_ != nullptr) freelocale(locale_);
  }
  Cached(const Cached &) = delete;
  Cached &operator=(const Cached &) = delete;
  locale_t get() const noexcept { return locale_; }

 private:
  locale_t locale_;
};

locale_t environment_locale() noexcept {
  static const Cached cached;
  return cached.get();
}

}  // namespace

EnvironmentLocale::EnvironmentLocale() noexcept {
  own_ = environment_locale();
  if (own_ != nullptr) previous_ = uselocale(own_);
}

EnvironmentLocale::~EnvironmentLocale() {
  if (own_ != nullptr) uselocale(previous_);
}

}  // namespace hexra::link
