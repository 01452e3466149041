// hexra-host-install: writes (or removes) the native-messaging manifests that
// let browsers start tolk_ostrel_host for the signing extension.
//
// Exit codes: 0 done, 1 a manifest could not be written or removed, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "client/candidates.h"
#include "manifest.h"
#include "registration.h"

namespace fs = std::filesystem;
using namespace hexra::install;

namespace {

constexpr const char *kUsage =
    "usage: hexra-host-install [options]\n"
    "\n"
    "Registers tolk_ostrel_host with the browsers as the native-messaging host\n"
    "\"com.hexra.tolk_ostrel_host\", for this user (default) or system-wide.\n"
    "\n"
    "  --extension-id ID        Chromium/Chrome extension allowed to use the host\n"
    "                           (32 letters a-p; repeatable)\n"
    "  --firefox-extension ID   Firefox extension id (name@domain or {GUID}; repeatable)\n"
    "  --browser NAME           chromium, chrome, edge or firefox (repeatable; default:\n"
    "                           every browser that has an id; edge by default on Windows)\n"
    "  --host-path PATH         the host executable (default: tolk_ostrel_host of this build\n"
    "                           or bundle)\n"
    "  --user-data-dir DIR      write a Chromium-family manifest into DIR/NativeMessagingHosts\n"
    "                           (a browser profile started with --user-data-dir=DIR)\n"
    "  --system                 system-wide locations (needs root)\n"
    "  --uninstall              remove the manifests instead\n"
    "  --help                   this text\n"
    "\n"
    "Exit codes: 0 done, 1 a manifest could not be written or removed, 2 usage error.\n";

// Returns the exit code so that main can print the reason and leave in one statement.
int usage_error(const std::string &why) {
  std::fprintf(stderr, "hexra-host-install: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

// The host next to this tool: the build tree keeps it in ../host, a bundle
// next to the tool.
fs::path default_host_path() {
  fs::path dir = hexra::client::executable_dir();
  if (dir.empty()) dir = fs::current_path();
  const char *name = host_file_name();
  // The first existing candidate wins. For a tool in /b/host-install these are
  // /b/host-install/tolk_ostrel_host, then /b/host/tolk_ostrel_host. canonical resolves links and
  // "..", so the manifest gets a plain absolute path.
  for (const fs::path &p : {dir / name, dir.parent_path() / "host" / name}) {
    if (fs::exists(p)) return fs::canonical(p);
  }
  // With neither present, the path beside the tool is still returned, so a manifest can be written
  // before the host is in place; main prints a note about it.
  return dir / name;
}

// Writes to a temporary name in the same directory and renames it over the target, so a browser
// reads either the old manifest or the new one, not a half-written one. False when the writing or
// the rename fails.
bool write_file(const fs::path &path, const std::string &text) {
  std::error_code ec;
  // The result is not checked here: without the directory, opening the temporary file fails and
  // reports the problem.
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    // The inner block closes the stream before the rename, since Windows does not normally rename
    // a file that is open. The explicit flush brings out write errors while they can still be
    // returned.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out || !(out << text) || !out.flush()) return false;
  }
  // Done before the rename, so the manifest already has its permissions when it appears under its
  // final name.
  make_readable(tmp);
  fs::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> chromium_ids, firefox_ids;
  std::vector<Browser> browsers;
  std::optional<fs::path> host_path, user_data_dir;
  bool system = false, uninstall = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read a value as an option.
    // Nothing comes back when the option is the last argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--system") {
      system = true;
    } else if (arg == "--uninstall") {
      uninstall = true;
    } else if (arg == "--extension-id") {
      const auto v = value();
      if (!v || !valid_chromium_id(*v)) return usage_error("--extension-id needs 32 letters a-p");
      chromium_ids.push_back(*v);
    } else if (arg == "--firefox-extension") {
      const auto v = value();
      if (!v || !valid_firefox_id(*v)) {
        return usage_error("--firefox-extension needs name@domain or {GUID}");
      }
      firefox_ids.push_back(*v);
    } else if (arg == "--browser") {
      const auto v = value();
      // An optional without a value equals none of these names, so a missing argument ends in the
      // same usage error as an unknown name.
      if (v == "chromium") {
        browsers.push_back(Browser::Chromium);
      } else if (v == "chrome") {
        browsers.push_back(Browser::Chrome);
      } else if (v == "edge") {
        browsers.push_back(Browser::Edge);
      } else if (v == "firefox") {
        browsers.push_back(Browser::Firefox);
      } else {
        return usage_error("--browser is chromium, chrome, edge or firefox");
      }
    } else if (arg == "--host-path") {
      const auto v = value();
      if (!v) return usage_error("--host-path needs a path");
      // Resolved against the current directory now, because the browser that reads the manifest
      // runs from a directory of its own.
      host_path = fs::absolute(*v);
    } else if (arg == "--user-data-dir") {
      const auto v = value();
      if (!v) return usage_error("--user-data-dir needs a directory");
      user_data_dir = fs::absolute(*v);
    } else {
      return usage_error("unknown option " + arg);
    }
  }

  const Environment env = platform_environment();
  // Without --browser, the ids choose the browsers: one --extension-id selects chromium and
  // chrome, plus edge on Windows, and a --firefox-extension selects firefox. Uninstalling needs no
  // ids and covers all of these; outside Windows, edge is handled only when named.
  if (browsers.empty()) {
    if (!chromium_ids.empty() || uninstall) {
      browsers.push_back(Browser::Chromium);
      browsers.push_back(Browser::Chrome);
      if (env.windows) browsers.push_back(Browser::Edge);
    }
    if (!firefox_ids.empty() || uninstall) browsers.push_back(Browser::Firefox);
  }
  // Checked for every browser before the first write, so a usage error leaves nothing half
  // installed. For example, --browser firefox with only an --extension-id stops here, since the
  // two kinds of id are not interchangeable.
  if (!uninstall) {
    for (Browser b : browsers) {
      const bool ff = b == Browser::Firefox;
      if ((ff && firefox_ids.empty()) || (!ff && chromium_ids.empty())) {
        return usage_error(std::string("no extension id for ") + browser_name(b));
      }
    }
    if (browsers.empty()) {
      return usage_error("give at least one --extension-id or --firefox-extension");
    }
  }
  if (!host_path) host_path = default_host_path();

  const std::string file = std::string(kHostName) + ".json";
  // Stays 1 after any failure while the loop goes on, so trouble with one browser does not keep
  // the others from being handled.
  int status = 0;
  for (Browser b : browsers) {
    fs::path dir = manifest_dir(b, env, system);
    // The option redirects the Chromium family only; Firefox keeps its usual directory. Chromium
    // and Chrome then share one path, and their manifest text is the same.
    if (user_data_dir && b != Browser::Firefox) dir = *user_data_dir / "NativeMessagingHosts";
    const fs::path path = dir / file;
    if (uninstall) {
      std::string why;
      // Installing into a user data directory writes no registry key, so none is removed for one.
      // A failed key removal is reported, and the file is still tried.
      if (!(user_data_dir && b != Browser::Firefox) && !unregister_manifest(b, system, why)) {
        std::fprintf(stderr, "hexra-host-install: cannot remove the registry key %s: %s\n",
                     registry_key(b).c_str(), why.c_str());
        status = 1;
      }
      std::error_code ec;
      // True means a file was deleted. False with ec clear means there was none, which counts as
      // done and prints nothing; false with ec set is a real failure.
      if (fs::remove(path, ec)) {
        std::printf("removed %s (%s)\n", display(path).c_str(), browser_name(b));
        // The folders an install made for the manifest go too when nothing
        // else is in them: the manifest's own folder, and for a user's own
        // install the browser's folder above it (~/.mozilla, ~/.config/chromium).
        const bool browser_folder_too = !system && !(user_data_dir && b != Browser::Firefox);
        // fs::remove deletes a directory only when it is empty, so folders holding anything else
        // survive, and that failure is not reported. The parent comparisons protect the home and
        // configuration directories themselves: after ~/.mozilla/native-messaging-hosts,
        // ~/.mozilla may go, but a manifest folder directly under ~ leaves ~ alone.
        if (fs::remove(dir, ec) && browser_folder_too && dir.parent_path() != fs::path(env.home) &&
            dir.parent_path() != env.xdg_config_home.value_or(fs::path(env.home) / ".config")) {
          fs::remove(dir.parent_path(), ec);
        }
        ec.clear();
      } else if (ec) {
        std::fprintf(stderr, "hexra-host-install: cannot remove %s: %s\n", display(path).c_str(),
                     ec.message().c_str());
        status = 1;
      }
      continue;
    }
    const auto &ids = b == Browser::Firefox ? firefox_ids : chromium_ids;
    std::string why;
    // The file comes first and the registry key second, so a key is not pointed at a manifest that
    // failed to be written.
    if (!write_file(path, manifest_json(b, *host_path, ids))) {
      std::fprintf(stderr, "hexra-host-install: cannot write %s\n", display(path).c_str());
      status = 1;
    } else if (!(user_data_dir && b != Browser::Firefox) &&
               !register_manifest(b, path, system, why)) {
      std::fprintf(stderr, "hexra-host-install: cannot write the registry key %s: %s\n",
                   registry_key(b).c_str(), why.c_str());
      status = 1;
    } else {
      std::printf("wrote %s (%s) -> %s\n", display(path).c_str(), browser_name(b),
                  display(*host_path).c_str());
    }
  }
  // Only a note: the manifests are already written and start working once the host is put at that
  // path, so the exit status is unchanged.
  if (!uninstall && !fs::exists(*host_path)) {
    std::fprintf(stderr, "hexra-host-install: note: %s does not exist yet\n",
                 display(*host_path).c_str());
  }
  return status;
}
