/*
 * Finds the two libraries, opens the base before the protocol library, and copies their entry
 * points into a Binding. One mutex guards the process-wide binding, which is stored after a
 * complete load and not replaced afterwards, so the references handed out stay valid. Calls
 * through it need no lock.
 */
#include "client/loader.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "client/dynamic_library.h"
#include "client/load_messages.h"
#include "client/messages.h"
#include "client/text.h"
#include "client/tolk_error.h"

namespace hexra::client {
namespace {

// Fails the build when the struct gains or loses a member without this count being updated.
static_assert(sizeof(Binding) == 32 * sizeof(void (*)()), "the binding holds 32 entry points");

template <typename Fn>
void bind_symbol(const DynamicLibrary &library, const std::string &path, const char *name,
                 Fn &out) {
  void *symbol = library.symbol(name);
  if (symbol == nullptr) throw MissingEntryPoint(fill(msg::kMissingEntryPoint, {path, name}));
  static_assert(sizeof(Fn) == sizeof(symbol));
  // Copies the address bytes because a cast from an object pointer to a function pointer is not
  // portable; the assertion above keeps the sizes equal.
  std::memcpy(&out, &symbol, sizeof out);
}

[[noreturn]] void fail_load(const std::string &base, const std::string &proto,
                            const std::string &loader_error, const MismatchCheck &check) {
  // A wrong architecture explains the failure better than the loader's own text, so both files are
  // checked first, whichever one failed to open.
  for (const std::string &path : {base, proto}) {
    if (std::optional<std::string> mismatch = check(path)) {
      throw TolkError(cannot_load_mismatch_message(path, *mismatch));
    }
  }
#ifdef __APPLE__
  if (is_policy_refusal(loader_error)) throw TolkError(quarantine_message(base));
#endif
  throw TolkError(cannot_load_message(base, proto, loader_error));
}

std::mutex g_mutex;
std::optional<Binding> g_binding;

}  // namespace

LoadedLibraries load_libraries(const std::vector<std::string> &dirs, const MismatchCheck &check) {
  const std::optional<std::string> base = find_library(kBaseLibraryName, dirs, check);
  const std::optional<std::string> proto = find_library(kProtoLibraryName, dirs, check);
  if (!base || !proto) {
    throw TolkError(cannot_locate_message(kBaseLibraryName, kProtoLibraryName, dirs));
  }

  DynamicLibrary base_lib;
  DynamicLibrary proto_lib;
  // The base library goes first with its symbols global, so that the protocol library can resolve
  // against them when it is opened next.
  if (!base_lib.open(*base, true)) fail_load(*base, *proto, base_lib.error(), check);
  if (!proto_lib.open(*proto, false)) fail_load(*base, *proto, proto_lib.error(), check);

  LoadedLibraries loaded{{}, *base, *proto};
  Binding &b = loaded.binding;
// The macro argument serves as both the symbol's text and the member's name, so the two must be
// spelled alike.
#define HEXRA_CLIENT_BIND_BASE(name) bind_symbol(base_lib, *base, #name, b.name);
#define HEXRA_CLIENT_BIND_TOLK(name) bind_symbol(proto_lib, *proto, #name, b.name);
  HEXRA_CLIENT_BASE_ENTRY_POINTS(HEXRA_CLIENT_BIND_BASE)
  HEXRA_CLIENT_TOLK_ENTRY_POINTS(HEXRA_CLIENT_BIND_TOLK)
#undef HEXRA_CLIENT_BIND_BASE
#undef HEXRA_CLIENT_BIND_TOLK

  // Loaded for the life of the process.
  base_lib.release();
  // Release comes after the last bind, since a missing entry point throws and the libraries must
  // then still be owned here to be unloaded.
  proto_lib.release();
  return loaded;
}

const Binding &binding(const SearchPlaces &places) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // If the load throws, the optional stays empty and the next call tries again. Once it is filled,
  // the places passed in have no effect.
  if (!g_binding) g_binding = load_libraries(candidate_dirs(places)).binding;
  return *g_binding;
}

const Binding &binding() {
  {
    // The inner scope ends the lock before the call below takes the same non-recursive mutex;
    // holding it would deadlock. Another thread may bind in between, which the second test under
    // the lock handles.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_binding) return *g_binding;
  }
  return binding(SearchPlaces::from_process());
}

std::string lib_version() {
  const char *text = binding().hexra_tolk_get_version(nullptr, nullptr, nullptr);
  // A null text becomes an empty string, as constructing a string from null is undefined.
  return text != nullptr ? text : "";
}

}  // namespace hexra::client
