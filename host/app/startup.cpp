#include "startup.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <system_error>

namespace hexra::host {

namespace fs = std::filesystem;

std::string os_word(std::string_view system_name) {
  if (system_name == "Darwin") return "macos";
  if (system_name == "Linux") return "linux";
  if (system_name == "Windows") return "windows";
  return {};
}

std::string arch_word(std::string_view machine_name) {
  if (machine_name == "x86_64" || machine_name == "AMD64") return "x64";
  if (machine_name == "arm64" || machine_name == "aarch64") return "arm64";
  return {};
}

fs::path bundle_dir_for(const fs::path &dir, std::string_view system_name,
                        std::string_view machine_name) {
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

fs::path resolve_bundle_dir(const fs::path &executable_dir) {
  const char *env = std::getenv("HEXRA_BUNDLE_DIR");
  if (env != nullptr && *env != '\0') return env;
  utsname u{};
  uname(&u);
  return bundle_dir_for(fs::absolute(executable_dir), u.sysname, u.machine);
}

void default_lib_dir(const fs::path &bundle_dir) {
  if (std::getenv("HEXRA_LIB_DIR") != nullptr) return;
  const std::string value = bundle_dir.string() + ":" + (bundle_dir / "lib").string();
  setenv("HEXRA_LIB_DIR", value.c_str(), 1);
}

}  // namespace hexra::host
