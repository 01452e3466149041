// A stand-in for the two loaded libraries: every entry point of the binding
// calls a std::function that the test sets, and every call is recorded by
// name. Calls of an entry point the test did not set fail the test.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "client/binding.h"

namespace hexra::client::test {

template <typename F>
struct Hook {
  const char *name;
  std::function<F> fn;
};

template <typename P>
using FnOf = std::remove_pointer_t<P>;

class FakeLibrary {
 public:
#define HEXRA_FAKE_HOOK(n) Hook<FnOf<decltype(Binding::n)>> n{#n, {}};
  HEXRA_CLIENT_BASE_ENTRY_POINTS(HEXRA_FAKE_HOOK)
  HEXRA_CLIENT_TOLK_ENTRY_POINTS(HEXRA_FAKE_HOOK)
#undef HEXRA_FAKE_HOOK

  std::vector<std::string> calls;

  // The current fake is the one the binding's functions reach.
  FakeLibrary();
  ~FakeLibrary();
  FakeLibrary(const FakeLibrary &) = delete;
  FakeLibrary &operator=(const FakeLibrary &) = delete;

  Binding binding() const;
  int count(std::string_view name) const;

  static FakeLibrary &current();
};

// What a device command answers: its return value and the status byte it
// leaves (or none: the byte stays as the caller set it).
struct Answer {
  vorn_status_t rc = 0;
  int st = 0;  // -1: status byte untouched
};

// Sets a hook whose last argument is the status byte to answer `a`.
template <typename H>
void answer(H &hook, Answer a) {
  hook.fn = [a](auto... args) -> vorn_status_t {
    auto *st = std::get<sizeof...(args) - 1>(std::tuple(args...));
    if (a.st >= 0) *st = static_cast<tolk_status_t>(a.st);
    return a.rc;
  };
}

}  // namespace hexra::client::test
