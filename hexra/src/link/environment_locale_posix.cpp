#include "environment_locale.h"

#include <locale.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace hexra::link {

namespace {

// Only the character type matters here (serial conversions, the messages'
// %ls); it is read as setlocale(LC_ALL, "") would read it: LC_ALL, then
// LC_CTYPE, then LANG.
std::string ctype_of_environment() {
  for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

// Built once per setting of the environment: building a locale reads its
// files, which every opening of the device would pay for otherwise. A
// locale built for an earlier setting stays until the library's static
// objects go (another thread may still use it), then all are freed.
class Locales {
 public:
  ~Locales() {
    for (const Entry &e : built_) freelocale(e.locale);
  }
  locale_t for_environment() noexcept {
    try {
      const std::lock_guard<std::mutex> hold(lock_);
      const std::string name = ctype_of_environment();
      for (const Entry &e : built_) {
        if (e.name == name) return e.locale;
      }
      const locale_t made = newlocale(LC_CTYPE_MASK, "", nullptr);
      if (made != nullptr) built_.push_back({name, made});
      return made;
    } catch (...) {
      return nullptr;
    }
  }

 private:
  struct Entry {
    std::string name;
    locale_t locale;
  };
  std::mutex lock_;
  std::vector<Entry> built_;
};

}  // namespace

EnvironmentLocale::EnvironmentLocale() noexcept {
  static Locales locales;
  const locale_t own = locales.for_environment();
  own_ = own;
  if (own != nullptr) previous_ = uselocale(own);
}

EnvironmentLocale::~EnvironmentLocale() {
  if (own_ != nullptr) uselocale(static_cast<locale_t>(previous_));
}

}  // namespace hexra::link
