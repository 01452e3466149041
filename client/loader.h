// Loading libhexra and libhexra_tolk at run time and binding their entry
// points. The process keeps one binding, made on first use and never
// unloaded; until a load has succeeded every call searches and loads again.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "client/binding.h"
#include "client/candidates.h"
#include "client/find_library.h"

namespace hexra::client {

#if defined(_WIN32)
inline constexpr const char *kBaseLibraryName = "libhexra.dll";
inline constexpr const char *kProtoLibraryName = "libhexra_tolk.dll";
#elif defined(__APPLE__)
inline constexpr const char *kBaseLibraryName = "libhexra.dylib";
inline constexpr const char *kProtoLibraryName = "libhexra_tolk.dylib";
#else
inline constexpr const char *kBaseLibraryName = "libhexra.so";
inline constexpr const char *kProtoLibraryName = "libhexra_tolk.so";
#endif

// A library loaded but lacking an entry point: not a TolkError.
class MissingEntryPoint : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadedLibraries {
  Binding binding;
  std::string base_path;
  std::string proto_path;
};

// Finds both libraries in the directories, loads libhexra (symbols global)
// and then libhexra_tolk, and binds all entry points. Throws TolkError with
// the "cannot locate" or "cannot load" text, or MissingEntryPoint; after a
// failure nothing stays loaded by this call. Does not touch the process-wide
// binding.
LoadedLibraries load_libraries(const std::vector<std::string> &dirs,
                               const MismatchCheck &check = platform_mismatch);

// The process-wide binding, searching from `places` on first use.
const Binding &binding(const SearchPlaces &places);
// The same, searching from SearchPlaces::from_process().
const Binding &binding();

// The protocol library's version text; loads the libraries if needed.
std::string lib_version();

}  // namespace hexra::client
