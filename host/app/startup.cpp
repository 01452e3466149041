/*
 * Works out where the bundle lives and whether the user asked for help. The environment decides
 * first; otherwise the system's names are mapped to a vendor directory name and the disk is
 * searched near the executable. The longer resolve_bundle_dir() takes its inputs as arguments, and
 * the short one fills them in from the process and the platform.
 */
#include "startup.h"

#include <cstdlib>
#include <system_error>

#include "platform.h"

namespace hexra::host {

namespace fs = std::filesystem;

// An unknown system gives an empty word, which the caller takes as having no vendor directory.
std::string os_word(std::string_view system_name) {
  if (system_name == "Darwin") return "macos";
  if (system_name == "Linux") return "linux";
  if (system_name == "Windows") return "windows";
  return {};
}

// Systems name the same processor differently, so both spellings map to one word.
std::string arch_word(std::string_view machine_name) {
  if (machine_name == "x86_64" || machine_name == "AMD64") return "x64";
  if (machine_name == "arm64" || machine_name == "aarch64") return "arm64";
  return {};
}

// Tries the vendor directory, then a parent that holds `lib`, then settles for `dir` itself, so
// there is always an answer. For "Linux" and "x86_64" the first try is dir/vendor/linux-x64.
fs::path bundle_dir_for(const fs::path &dir, std::string_view system_name,
                        std::string_view machine_name) {
  // With an error code the directory checks do not throw; a failed check counts as not found.
  std::error_code ec;
  const std::string os = os_word(system_name), arch = arch_word(machine_name);
  if (!os.empty() && !arch.empty()) {
    const fs::path vendor = dir / "vendor" / (os + "-" + arch);
    if (fs::is_directory(vendor, ec)) return vendor;
  }
  const fs::path parent = dir.parent_path();
  if (fs::is_directory(parent / "lib", ec)) return parent;
  return dir;
}

bool asks_for_help(std::span<const char *const> argv) {
  // argv[0] is the program, so a size of 2 means exactly one argument.
  if (argv.size() != 2 || argv[1] == nullptr) return false;
  const std::string_view arg = argv[1];
  return arg == "--help" || arg == "-h";
}

fs::path resolve_bundle_dir(std::optional<std::string_view> bundle_dir_env,
                            const fs::path &executable_dir, std::string_view system_name,
                            std::string_view machine_name) {
  // An empty variable counts as unset; any other value is used as given, without checking that it
  // exists.
  if (bundle_dir_env && !bundle_dir_env->empty()) return fs::path(*bundle_dir_env);
  // Made absolute first, because a relative path such as "bin" has an empty parent and `lib` would
  // then be looked up in the current directory.
  return bundle_dir_for(fs::absolute(executable_dir), system_name, machine_name);
}

fs::path resolve_bundle_dir(const fs::path &executable_dir) {
  std::optional<std::string_view> env;
  // The view borrows the environment's own string, so it is used at once and not kept.
  if (const char *value = std::getenv("HEXRA_BUNDLE_DIR")) env = value;
  const SystemNames names = system_names();
  return resolve_bundle_dir(env, executable_dir, names.system, names.machine);
}

}  // namespace hexra::host
