/*
 * Builds the ordered list of directories in which the two libraries are looked for. from_process()
 * gathers the environment value and the executable's directory, and candidate_dirs() expands them
 * through the helpers here. A helper that finds nothing returns an empty string or list, so
 * candidate_dirs() appends results unchecked and filters once at the end.
 */
#include "client/candidates.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hexra::client {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> build_dirs(const std::string &root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  for (const fs::directory_entry &entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code dir_ec;
    // The prefix test takes "build" and "build-arm" but not "rebuild"; an entry whose type cannot
    // be read counts as no directory.
    if (name.rfind("build", 0) == 0 && entry.is_directory(dir_ec)) names.push_back(name);
  }
  // Directory iteration has no defined order, so sorting makes the search repeatable. The order is
  // textual: "build10" comes before "build2".
  std::sort(names.begin(), names.end());
  std::vector<std::string> dirs;
  for (const std::string &name : names) {
    dirs.push_back((fs::path(root) / name / "hexra" / "src").string());
    dirs.push_back((fs::path(root) / name / "hexra" / "tolk").string());
  }
  return dirs;
}

}  // namespace

std::string executable_dir() {
  const std::string exe = executable_path();
  if (exe.empty()) return {};
  return fs::path(exe).parent_path().string();
}

SearchPlaces SearchPlaces::from_process() {
  SearchPlaces places;
  if (const char *env = std::getenv("HEXRA_LIB_DIR")) places.lib_dir_env = env;
  places.self_dir = executable_dir();
  return places;
}

std::vector<std::string> split_path_list(std::string_view list, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "a::b" split at ':', start runs through 0, 2, 3 and 5: the pass at 2 finds an empty entry
  // and adds nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(separator, start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string source_tree_root(const std::string &self_dir) {
  std::error_code ec;
  fs::path root = fs::absolute(fs::path(self_dir) / ".." / ".." / "..", ec);
  if (ec) return {};
  // Climbing from "/w/build/hexra/client" normalises to "/w/", hence the stripping below; the size
  // test keeps a bare "/" whole.
  std::string text = root.lexically_normal().string();
  while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
  return text;
}

std::string installed_lib_dir(const std::string &self_dir) {
  if (self_dir.empty()) return {};
  const fs::path dir = (fs::path(self_dir) / HEXRA_BIN_TO_LIB).lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
  return text;
}

std::vector<std::string> candidate_dirs(const SearchPlaces &places) {
  std::vector<std::string> all;
  if (places.lib_dir_env) all = split_path_list(*places.lib_dir_env, kPathListSeparator);
  all.push_back(places.self_dir);
  all.push_back(installed_lib_dir(places.self_dir));
  // An empty self_dir would make source_tree_root() climb from the working directory, which must
  // not be searched by default.
  if (!places.self_dir.empty()) {
    const std::string root = source_tree_root(places.self_dir);
    all.push_back(root);
    if (!root.empty()) {
      for (std::string &dir : build_dirs(root)) all.push_back(std::move(dir));
    }
  }

  std::vector<std::string> out;
  for (std::string &dir : all) {
    if (dir.empty() || std::find(out.begin(), out.end(), dir) != out.end()) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

}  // namespace hexra::client
