// Native-messaging host manifests: where each browser looks for them and
// what they say.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hexra::install {

// The host's registered name: what an extension passes to connectNative.
inline constexpr const char *kHostName = "com.hexra.tolk_ostrel_host";

enum class Browser { Chromium, Chrome, Firefox, Edge };

struct Environment {
  std::filesystem::path home;                            // $HOME
  std::optional<std::filesystem::path> xdg_config_home;  // $XDG_CONFIG_HOME when set
  bool macos = false;
  // Windows: the manifests go under %LOCALAPPDATA% (for this user) or
  // %ProgramData% (system-wide), and a registry key per browser names them.
  bool windows = false;
  std::filesystem::path local_app_data;  // %LOCALAPPDATA%
  std::filesystem::path program_data;    // %ProgramData%
};

// The directory a browser reads manifests from, for this user or system-wide.
std::filesystem::path manifest_dir(Browser browser, const Environment &env, bool system);

// A Chromium-family extension id: 32 letters a-p.
bool valid_chromium_id(const std::string &id);
// A Firefox extension id: an e-mail-like id (name@domain) or a {GUID}.
bool valid_firefox_id(const std::string &id);

// The manifest text for one browser: Chromium and Chrome list
// "chrome-extension://<id>/" origins, Firefox lists extension ids.
std::string manifest_json(Browser browser, const std::filesystem::path &host_path,
                          const std::vector<std::string> &ids);

const char *browser_name(Browser browser);

// Windows: the registry key (under HKEY_CURRENT_USER, or HKEY_LOCAL_MACHINE
// system-wide) whose default value is the path of the browser's manifest.
std::string registry_key(Browser browser);

}  // namespace hexra::install
