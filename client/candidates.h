// The directories searched for libhexra and libhexra_tolk, in search order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hexra::client {

// What the search starts from. from_process() reads the environment and the
// directory of the running executable; tests fill the fields themselves. The
// working directory is never searched by default: a library dropped into
// whatever folder a program is started from would run with the user's rights.
// HEXRA_LIB_DIR can still name it.
struct SearchPlaces {
  std::optional<std::string> lib_dir_env;  // HEXRA_LIB_DIR; absent when unset
  std::string self_dir;                    // the running executable's directory

  static SearchPlaces from_process();
};

// The path of the running executable (/proc/self/exe; on macOS the loader's
// record of it); empty when it cannot be told.
std::string executable_path();
// The directory holding the running executable; empty when it cannot be told.
std::string executable_dir();

// The platform's separator of directory lists in environment variables.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// The non-empty entries of a directory list, in order.
std::vector<std::string> split_path_list(std::string_view list, char separator);

// Three levels above self_dir, absolute and lexically normalised, without a
// trailing separator.
std::string source_tree_root(const std::string &self_dir);

// The installed libraries' directory for a program in self_dir (the
// installation's bin/ to lib/ way, e.g. <prefix>/bin/../lib), lexically
// normalised; empty when there is no such directory.
std::string installed_lib_dir(const std::string &self_dir);

// HEXRA_LIB_DIR entries, the own directory, the installed libraries' directory,
// the source-tree root, then <root>/build*/hexra/src and <root>/build*/hexra/tolk
// (build directories in ascending name order); empty entries dropped,
// duplicates removed keeping the first.
std::vector<std::string> candidate_dirs(const SearchPlaces &places);

}  // namespace hexra::client
