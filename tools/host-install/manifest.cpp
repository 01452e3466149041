#include "manifest.h"

#include <nlohmann/json.hpp>
#include <regex>

namespace hexra::install {

namespace fs = std::filesystem;

const char *browser_name(Browser browser) {
  switch (browser) {
    case Browser::Chromium: return "chromium";
    case Browser::Chrome: return "chrome";
    case Browser::Firefox: return "firefox";
  }
  return "?";
}

fs::path manifest_dir(Browser browser, const Environment &env, bool system) {
  if (env.macos) {
    const fs::path base = system ? fs::path("/Library") : env.home / "Library";
    switch (browser) {
      case Browser::Chromium: return base / "Application Support/Chromium/NativeMessagingHosts";
      case Browser::Chrome:
        return system ? base / "Google/Chrome/NativeMessagingHosts"
                      : base / "Application Support/Google/Chrome/NativeMessagingHosts";
      case Browser::Firefox: return base / "Application Support/Mozilla/NativeMessagingHosts";
    }
  }
  const fs::path config = env.xdg_config_home.value_or(env.home / ".config");
  switch (browser) {
    case Browser::Chromium:
      return system ? fs::path("/etc/chromium/native-messaging-hosts")
                    : config / "chromium/NativeMessagingHosts";
    case Browser::Chrome:
      return system ? fs::path("/etc/opt/chrome/native-messaging-hosts")
                    : config / "google-chrome/NativeMessagingHosts";
    case Browser::Firefox:
      return system ? fs::path("/usr/lib/mozilla/native-messaging-hosts")
                    : env.home / ".mozilla/native-messaging-hosts";
  }
  return {};
}

bool valid_chromium_id(const std::string &id) {
  static const std::regex re("^[a-p]{32}$");
  return std::regex_match(id, re);
}

bool valid_firefox_id(const std::string &id) {
  static const std::regex email("^[A-Za-z0-9._+-]+@[A-Za-z0-9.-]+$");
  static const std::regex guid("^\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}$");
  return std::regex_match(id, email) || std::regex_match(id, guid);
}

std::string manifest_json(Browser browser, const fs::path &host_path,
                          const std::vector<std::string> &ids) {
  nlohmann::ordered_json m;
  m["name"] = kHostName;
  m["description"] = "Hexra HSM signing host";
  m["path"] = host_path.string();
  m["type"] = "stdio";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto &id : ids) {
    list.push_back(browser == Browser::Firefox ? id : "chrome-extension://" + id + "/");
  }
  m[browser == Browser::Firefox ? "allowed_extensions" : "allowed_origins"] = list;
  return m.dump(2) + "\n";
}

}  // namespace hexra::install
