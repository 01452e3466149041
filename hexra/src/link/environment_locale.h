// The environment's locale (LANG, LC_ALL, LC_CTYPE, ...) for the calling
// thread while an EnvironmentLocale lives: device selection converts serials
// between wide and multibyte text and writes its messages in it, as a
// program that called setlocale(LC_ALL, "") would. The process's own locale,
// and so everything the host application prints, is never touched; the
// thread's previous locale comes back when the object ends. When the
// environment names no usable locale the thread's stays as it is. Only the
// character type is taken from the environment (the rest is "C"), and it is
// built once per setting of the environment.
#pragma once

namespace hexra::link {

class EnvironmentLocale {
 public:
  EnvironmentLocale() noexcept;
  ~EnvironmentLocale();
  EnvironmentLocale(const EnvironmentLocale &) = delete;
  EnvironmentLocale &operator=(const EnvironmentLocale &) = delete;

 private:
  // locale_t values on POSIX systems; unused on Windows.
  void *own_ = nullptr;
  void *previous_ = nullptr;
};

}  // namespace hexra::link
