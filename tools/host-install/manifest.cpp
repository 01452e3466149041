/*
 * Works out where each browser's manifest belongs and what it says, and checks extension ids,
 * without touching files or the registry. The platform comes in through Environment rather than
 * conditional compilation, so the path rules of all systems are compiled everywhere. manifest_json
 * writes ids as given, so callers pass them through valid_chromium_id or valid_firefox_id first.
 */
#include "manifest.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace hexra::install {

namespace fs = std::filesystem;

// Also names the per-browser folder in manifest_dir on Windows, so changing a name here moves that
// browser's manifest.
const char *browser_name(Browser browser) {
  switch (browser) {
    case Browser::Chromium: return "chromium";
    case Browser::Chrome: return "chrome";
    case Browser::Firefox: return "firefox";
    case Browser::Edge: return "edge";
  }
  return "?";
}

std::string registry_key(Browser browser) {
  // Chrome, for example, gets
  // Software\Google\Chrome\NativeMessagingHosts\com.hexra.tolk_ostrel_host; the root key is left
  // to the caller.
  const std::string tail = std::string("\\NativeMessagingHosts\\") + kHostName;
  switch (browser) {
    case Browser::Chromium: return "Software\\Chromium" + tail;
    case Browser::Chrome: return "Software\\Google\\Chrome" + tail;
    case Browser::Edge: return "Software\\Microsoft\\Edge" + tail;
    case Browser::Firefox: return "Software\\Mozilla" + tail;
  }
  return {};
}

fs::path manifest_dir(Browser browser, const Environment &env, bool system) {
  // The registry tells a Windows browser where the file is, so the location is free. A folder per
  // browser is needed because the manifests share one file name but differ in content.
  if (env.windows) {
    return (system ? env.program_data : env.local_app_data) / "Hexra" / "NativeMessagingHosts" /
           browser_name(browser);
  }
  if (env.macos) {
    const fs::path base = system ? fs::path("/Library") : env.home / "Library";
    switch (browser) {
      case Browser::Chromium: return base / "Application Support/Chromium/NativeMessagingHosts";
      case Browser::Chrome:
        // Chrome's system-wide folder on macOS lies outside Application Support, unlike its
        // per-user one.
        return system ? base / "Google/Chrome/NativeMessagingHosts"
                      : base / "Application Support/Google/Chrome/NativeMessagingHosts";
      case Browser::Firefox: return base / "Application Support/Mozilla/NativeMessagingHosts";
      case Browser::Edge: return base / "Application Support/Microsoft Edge/NativeMessagingHosts";
    }
  }
  // With XDG_CONFIG_HOME at /x, Chromium gets /x/chromium/NativeMessagingHosts; Firefox stays
  // under ~/.mozilla regardless.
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
    case Browser::Edge:
      return system ? fs::path("/etc/opt/edge/native-messaging-hosts")
                    : config / "microsoft-edge/NativeMessagingHosts";
  }
  return {};
}

bool valid_chromium_id(const std::string &id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

namespace {

bool all_of_set(const std::string &s, bool (*ok)(char)) {
  // all_of is true for an empty range, so the first test is what rejects "@domain" and "name@".
  return !s.empty() && std::all_of(s.begin(), s.end(), ok);
}

// The cast matters because isxdigit is undefined for the negative values a plain char can hold.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// {8-4-4-4-12 hexadecimal digits}
bool is_guid(const std::string &id) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits, 4 hyphens and 2 braces make 38, and this check keeps the indexing below in range.
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  std::size_t at = 1;
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at) {
      if (!is_hex(id[at])) return false;
    }
    // Hyphens are expected at 9, 14, 19 and 24, and at steps past each; the last group ends at 36,
    // just before the brace.
    if (g < 4 && id[at++] != '-') return false;
  }
  return true;
}

}  // namespace

bool valid_firefox_id(const std::string &id) {
  if (is_guid(id)) return true;
  const auto at = id.find('@');
  // Exactly one @ is allowed, so "a@b@c" is refused.
  if (at == std::string::npos || id.find('@', at + 1) != std::string::npos) return false;
  const std::string name = id.substr(0, at), domain = id.substr(at + 1);
  return all_of_set(name,
                    [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' ||
                             c == '_' || c == '+' || c == '-';
                    }) &&
         all_of_set(domain, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
         });
}

std::string manifest_json(Browser browser, const fs::path &host_path,
                          const std::vector<std::string> &ids) {
  nlohmann::ordered_json m;
  m["name"] = kHostName;
  m["description"] = "Hexra HSM signing host";
  const std::u8string path = host_path.u8string();  // JSON text is UTF-8
  // Copied unit by unit because u8string holds char8_t while the JSON library takes std::string.
  m["path"] = std::string(path.begin(), path.end());
  m["type"] = "stdio";
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto &id : ids) {
    // Chromium expects an origin pattern with the closing slash, Firefox the bare id.
    list.push_back(browser == Browser::Firefox ? id : "chrome-extension://" + id + "/");
  }
  m[browser == Browser::Firefox ? "allowed_extensions" : "allowed_origins"] = list;
  return m.dump(2) + "\n";
}

}  // namespace hexra::install
