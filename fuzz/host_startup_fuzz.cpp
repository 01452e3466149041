// The host's start-up as the browser and the environment set it up: the
// command line, HEXRA_BUNDLE_DIR, HEXRA_LIB_DIR, the executable's directory
// and the machine's names, and the search for the two libraries that follows
// (the directory list and the Mach-O check of a candidate file). Nothing may
// crash or throw; a non-empty HEXRA_BUNDLE_DIR is the bundle as it is; the
// library directories are non-empty, distinct, and HEXRA_LIB_DIR's come first.
//
// Input: a flags byte (bit 0: HEXRA_BUNDLE_DIR set, bit 1: HEXRA_LIB_DIR set),
// the number of command-line arguments after the program name (mod 8), then
// NUL-terminated strings: HEXRA_BUNDLE_DIR, HEXRA_LIB_DIR, the executable
// directory, uname's system and machine names and the arguments; the bytes
// after them are the head of a library file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/candidates.h"
#include "client/macho.h"
#include "startup.h"

namespace {

namespace fs = std::filesystem;

struct Fields {
  std::vector<std::string> strings;
  std::span<const std::uint8_t> rest;
};

// `count` NUL-terminated strings (fewer when the input ends), then the rest.
Fields split_fields(std::span<const std::uint8_t> data, std::size_t count) {
  Fields out;
  while (out.strings.size() < count && !data.empty()) {
    const auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    out.strings.emplace_back(data.begin(), end);
    data = data.subspan(static_cast<std::size_t>(end - data.begin()) + (end != data.end() ? 1 : 0));
  }
  out.strings.resize(count);
  out.rest = data;
  return out;
}

constexpr std::size_t kNamedFields = 5;

void check_arguments(std::span<const std::string> arguments) {
  std::vector<const char *> argv{"tolk_ostrel_host"};
  for (const std::string &argument : arguments) argv.push_back(argument.c_str());
  if (hexra::host::asks_for_help(argv) && argv.size() != 2) std::abort();
}

void check_bundle(const std::optional<std::string> &bundle_env, const std::string &exe_dir,
                  const std::string &system_name, const std::string &machine_name) {
  // The host falls back to the working directory for an executable directory
  // it cannot tell.
  const fs::path dir = exe_dir.empty() ? fs::current_path() : fs::path(exe_dir);
  std::optional<std::string_view> env;
  if (bundle_env) env = *bundle_env;
  const fs::path bundle = hexra::host::resolve_bundle_dir(env, dir, system_name, machine_name);
  if (bundle_env && !bundle_env->empty() && bundle.string() != *bundle_env) std::abort();
  if (bundle.empty()) std::abort();
  const std::string lib_dir = hexra::host::default_lib_dir_value(bundle);
  const auto dirs = hexra::client::split_path_list(lib_dir, ':');
  if (lib_dir.compare(0, bundle.string().size() + 1, bundle.string() + ":") != 0) std::abort();
  if (dirs.empty()) std::abort();
}

void check_candidates(const std::optional<std::string> &lib_dir_env, const std::string &exe_dir) {
  hexra::client::SearchPlaces places{lib_dir_env, exe_dir};
  const std::vector<std::string> dirs = hexra::client::candidate_dirs(places);
  for (auto it = dirs.begin(); it != dirs.end(); ++it) {
    if (it->empty() || std::find(dirs.begin(), it, *it) != it) std::abort();
  }
  if (!lib_dir_env) return;
  // The variable's entries, first and in their order.
  std::size_t at = 0;
  for (const std::string &entry : hexra::client::split_path_list(*lib_dir_env, ':')) {
    if (entry.empty() || entry.find(':') != std::string::npos) std::abort();
    const auto pos = std::find(dirs.begin(), dirs.end(), entry);
    if (pos == dirs.end()) std::abort();
    const auto index = static_cast<std::size_t>(pos - dirs.begin());
    if (index > at) std::abort();
    if (index == at) ++at;
  }
}

void check_library_head(std::span<const std::uint8_t> head, const std::string &machine_name) {
  const auto mismatch = hexra::client::architecture_mismatch(head, machine_name, "libhexra.so",
                                                             "/opt/hexra/bin/tolk_ostrel_host");
  if (mismatch && hexra::client::macho_architectures(head).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t arguments = data[1] % 8;
  const Fields fields = split_fields(std::span(data + 2, size - 2), kNamedFields + arguments);
  const std::vector<std::string> &s = fields.strings;
  std::optional<std::string> bundle_env, lib_dir_env;
  if (flags & 1) bundle_env = s[0];
  if (flags & 2) lib_dir_env = s[1];
  check_arguments(std::span(s).subspan(kNamedFields));
  check_bundle(bundle_env, s[2], s[3], s[4]);
  check_candidates(lib_dir_env, s[2]);
  check_library_head(fields.rest, s[4]);
  return 0;
}
