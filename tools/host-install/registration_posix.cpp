/*
 * Supplies the installer's platform calls for POSIX systems, where browsers find a manifest by its
 * location, so registering has nothing to do and succeeds.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "registration.h"

namespace hexra::install {

bool register_manifest(Browser, const std::filesystem::path &, bool, std::string &) { return true; }
bool unregister_manifest(Browser, bool, std::string &) { return true; }

Environment platform_environment() {
  Environment env;
  const char *home = std::getenv("HOME");
  // Without HOME, per-user paths start at the root and stay absolute.
  env.home = home != nullptr ? home : "/";
  // An empty variable counts as unset, giving ~/.config.
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    env.xdg_config_home = xdg;
  }
#if defined(__APPLE__)
  env.macos = true;
#endif
  return env;
}

void make_readable(const std::filesystem::path &path) { ::chmod(path.c_str(), 0644); }

std::string display(const std::filesystem::path &path) { return path.string(); }

const char *host_file_name() { return "tolk_ostrel_host"; }

}  // namespace hexra::install
