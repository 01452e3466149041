/*
 * Routes the plain function pointers of a Binding to the std::function hooks of one live fake.
 * Each pointer is a Thunk instantiated for one member hook: it finds the fake through a shared
 * global, records the hook's name and then runs the hook. The constructor sets the global and the
 * destructor clears it, so a binding can be called only while its fake lives, and of two fakes the
 * later one gets the calls.
 */
#include "fake_library.h"

#include <algorithm>

namespace hexra::client::test {
namespace {

FakeLibrary *g_current = nullptr;

template <typename F>
struct Thunk;

template <typename R, typename... A>
struct Thunk<R(A...)> {
  template <Hook<R(A...)> FakeLibrary::*M>
  static R call(A... args) {
    FakeLibrary &lib = FakeLibrary::current();
    Hook<R(A...)> &hook = lib.*M;
    lib.calls.emplace_back(hook.name);
    if (!hook.fn) {
      ADD_FAILURE() << "unexpected call of " << hook.name;
      // The failure above does not stop the test, so the caller still needs a result: a
      // value-initialized one, 0 for an integer status.
      return R{};
    }
    return hook.fn(args...);
  }
};

}  // namespace

FakeLibrary::FakeLibrary() { g_current = this; }

FakeLibrary::~FakeLibrary() { g_current = nullptr; }

FakeLibrary &FakeLibrary::current() { return *g_current; }

Binding FakeLibrary::binding() const {
  Binding b;
#define HEXRA_FAKE_BIND(n) b.n = &Thunk<FnOf<decltype(Binding::n)>>::template call<&FakeLibrary::n>;
  HEXRA_CLIENT_BASE_ENTRY_POINTS(HEXRA_FAKE_BIND)
  HEXRA_CLIENT_TOLK_ENTRY_POINTS(HEXRA_FAKE_BIND)
#undef HEXRA_FAKE_BIND
  return b;
}

int FakeLibrary::count(std::string_view name) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace hexra::client::test
