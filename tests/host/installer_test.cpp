// Native-messaging manifests: locations, contents and the installer run as a
// user would run it (in a temporary home).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "manifest.h"

namespace fs = std::filesystem;
using namespace hexra::install;

namespace {

// Sets what the Linux and macOS cases depend on and leaves the Windows folders at their defaults.
// The paths are plain values, so nothing here touches the disk or the caller's own home.
Environment env_of(fs::path home, std::optional<fs::path> xdg, bool macos) {
  Environment env;
  env.home = std::move(home);
  env.xdg_config_home = std::move(xdg);
  env.macos = macos;
  return env;
}

TEST(HostManifest, LocationsPerBrowserUserAndSystem) {
  // The last argument of manifest_dir chooses between the user's folder (false) and the
  // system-wide one (true), which does not depend on the home.
  const Environment linux_env = env_of("/home/u", std::nullopt, false);
  EXPECT_EQ(manifest_dir(Browser::Chromium, linux_env, false),
            "/home/u/.config/chromium/NativeMessagingHosts");
  EXPECT_EQ(manifest_dir(Browser::Chrome, linux_env, false),
            "/home/u/.config/google-chrome/NativeMessagingHosts");
  EXPECT_EQ(manifest_dir(Browser::Firefox, linux_env, false),
            "/home/u/.mozilla/native-messaging-hosts");
  EXPECT_EQ(manifest_dir(Browser::Chromium, linux_env, true),
            "/etc/chromium/native-messaging-hosts");
  EXPECT_EQ(manifest_dir(Browser::Chrome, linux_env, true),
            "/etc/opt/chrome/native-messaging-hosts");
  EXPECT_EQ(manifest_dir(Browser::Firefox, linux_env, true),
            "/usr/lib/mozilla/native-messaging-hosts");
  // A configured XDG folder takes the place of home/.config as a whole: /home/u/.config/chromium
  // becomes /cfg/chromium.
  const Environment xdg = env_of("/home/u", fs::path("/cfg"), false);
  EXPECT_EQ(manifest_dir(Browser::Chromium, xdg, false), "/cfg/chromium/NativeMessagingHosts");
  const Environment mac = env_of("/Users/u", std::nullopt, true);
  EXPECT_EQ(manifest_dir(Browser::Chrome, mac, false),
            "/Users/u/Library/Application Support/Google/Chrome/NativeMessagingHosts");
  EXPECT_EQ(manifest_dir(Browser::Chrome, mac, true),
            "/Library/Google/Chrome/NativeMessagingHosts");
}

// Windows: a folder per browser under LOCALAPPDATA (ProgramData system-wide)
// and the registry key each browser reads.
TEST(HostManifest, WindowsFoldersAndRegistryKeys) {
  // No home is set: on Windows the user's folder hangs from local_app_data and the system-wide one
  // from program_data. The last folder names the browser, which keeps the manifests of different
  // browsers apart.
  Environment win;
  win.windows = true;
  win.local_app_data = "C:/Users/u/AppData/Local";
  win.program_data = "C:/ProgramData";
  EXPECT_EQ(manifest_dir(Browser::Edge, win, false),
            fs::path("C:/Users/u/AppData/Local") / "Hexra" / "NativeMessagingHosts" / "edge");
  EXPECT_EQ(manifest_dir(Browser::Firefox, win, true),
            fs::path("C:/ProgramData") / "Hexra" / "NativeMessagingHosts" / "firefox");
  // The keys carry no root such as HKEY_CURRENT_USER. They end in the host's name, below the path
  // that belongs to the browser.
  const struct {
    Browser browser;
    const char *key;
  } keys[] = {
      {Browser::Chrome,
       "Software\\Google\\Chrome\\NativeMessagingHosts\\com.hexra.tolk_ostrel_host"},
      {Browser::Chromium, "Software\\Chromium\\NativeMessagingHosts\\com.hexra.tolk_ostrel_host"},
      {Browser::Edge,
       "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.hexra.tolk_ostrel_host"},
      {Browser::Firefox, "Software\\Mozilla\\NativeMessagingHosts\\com.hexra.tolk_ostrel_host"},
  };
  for (const auto &k : keys) EXPECT_EQ(registry_key(k.browser), k.key) << browser_name(k.browser);
}

TEST(HostManifest, ExtensionIdsAreChecked) {
  // A Chromium id is 32 letters from a to p. The bad ones are empty, one letter short, of the
  // right length but ending in q, in upper case, and with a slash in the middle.
  EXPECT_TRUE(valid_chromium_id("abcdefghijklmnopabcdefghijklmnop"));
  for (const char *bad : {"", "abcdefghijklmnopabcdefghijklmno", "abcdefghijklmnopabcdefghijklmnoq",
                          "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", "abcdefghijklmnop/bcdefghijklmnop"}) {
    EXPECT_FALSE(valid_chromium_id(bad)) << bad;
  }
  // Two forms pass, one like a mail address and one a GUID in braces. Braces around anything else
  // are refused, and so is a double quote.
  EXPECT_TRUE(valid_firefox_id("signer@example.org"));
  EXPECT_TRUE(valid_firefox_id("{12345678-1234-1234-1234-123456789abc}"));
  EXPECT_FALSE(valid_firefox_id("signer\"@x"));
  EXPECT_FALSE(valid_firefox_id("{not-a-guid}"));
}

TEST(HostManifest, ContentNamesTheHostAndItsCallers) {
  // The text is parsed back before the checks, so spacing and key order do not matter.
  const auto chrome = nlohmann::json::parse(manifest_json(
      Browser::Chrome, "/opt/h/tolk_ostrel_host", {"abcdefghijklmnopabcdefghijklmnop"}));
  EXPECT_EQ(chrome["name"], kHostName);
  EXPECT_EQ(chrome["path"], "/opt/h/tolk_ostrel_host");
  EXPECT_EQ(chrome["type"], "stdio");
  // The caller passes the bare id; the scheme in front and the slash at the end are added for it.
  EXPECT_EQ(chrome["allowed_origins"][0], "chrome-extension://abcdefghijklmnopabcdefghijklmnop/");
  const auto ff = nlohmann::json::parse(manifest_json(Browser::Firefox, "/h", {"a@b.c"}));
  EXPECT_EQ(ff["allowed_extensions"][0], "a@b.c");
  // Firefox lists its callers under allowed_extensions, with the id as it stands, and must not get
  // the Chromium key.
  EXPECT_FALSE(ff.contains("allowed_origins"));
}

TEST(HostInstaller, WritesAndRemovesManifestsInTheUsersHome) {
  // mkdtemp replaces the X letters in place, so this has to be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/hexra-install-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const std::string tool = HEXRA_BUILD_DIR "/tools/hexra-host-install";
  // HOME sends all the installer's default locations into the temporary folder. An empty
  // XDG_CONFIG_HOME counts as unset, since the manifests are expected under home/.config.
  const hexra::test::EnvAdditions env{{"HOME", home.string()}, {"XDG_CONFIG_HOME", ""}};
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";

  // With no --browser the id goes to both Chromium and Chrome; Firefox is left alone, down to its
  // folder.
  auto r =
      hexra::test::run_process({tool, "--extension-id", id, "--host-path", "/opt/h/host"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const fs::path chromium =
      home / ".config/chromium/NativeMessagingHosts" / (std::string(kHostName) + ".json");
  ASSERT_TRUE(fs::exists(chromium));
  EXPECT_TRUE(fs::exists(home / ".config/google-chrome/NativeMessagingHosts" /
                         (std::string(kHostName) + ".json")));
  EXPECT_FALSE(fs::exists(home / ".mozilla"));
  EXPECT_NE(r.out.find(chromium.string()), std::string::npos);

  // With --user-data-dir the manifest goes into NativeMessagingHosts directly inside that profile,
  // not below home/.config.
  const fs::path profile = home / "profile";
  r = hexra::test::run_process(
      {tool, "--browser", "chromium", "--extension-id", id, "--user-data-dir", profile.string()},
      env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(profile / "NativeMessagingHosts" / (std::string(kHostName) + ".json")));

  // Uninstalling needs neither an id nor a browser, and must find the manifest that the first run
  // wrote.
  r = hexra::test::run_process({tool, "--uninstall"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(chromium));

  // Arguments that cannot be used end with exit code 2: an id of the wrong form, then a Chromium
  // id offered for Firefox.
  EXPECT_EQ(hexra::test::run_process({tool, "--extension-id", "nope"}, env).exit_code, 2);
  EXPECT_EQ(
      hexra::test::run_process({tool, "--browser", "firefox", "--extension-id", id}, env).exit_code,
      2);
  fs::remove_all(home);
}

// Firefox: the manifest Firefox reads (allowed_extensions, the host's path) in
// ~/.mozilla/native-messaging-hosts; uninstalling removes that file and
// nothing else (another host's manifest beside it stays).
TEST(HostInstaller, FirefoxRoundTripRemovesExactlyWhatItWrote) {
  char tmpl[] = "/tmp/hexra-install-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const std::string tool = HEXRA_BUILD_DIR "/tools/hexra-host-install";
  const hexra::test::EnvAdditions env{{"HOME", home.string()}, {"XDG_CONFIG_HOME", ""}};
  const fs::path dir = home / ".mozilla/native-messaging-hosts";
  fs::create_directories(dir);
  // Stands for another host's manifest, which has to survive the uninstall.
  const fs::path other = dir / "org.example.other.json";
  std::ofstream(other) << "{}";
  // Lists folders as well as files, so an empty folder left behind shows up too. The iterator
  // promises no order, hence the sort before lists are compared.
  const auto listing = [&] {
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(home)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
  };
  // Taken after the other host's file is in place, so equality later means that it is still there
  // and that nothing was added.
  const std::vector<std::string> before = listing();

  auto r = hexra::test::run_process({tool, "--browser", "firefox", "--firefox-extension",
                                     "signing-demo@hexra.example", "--host-path", "/opt/h/host"},
                                    env);
  // Stops here on failure, because parsing a manifest that was not written would throw and hide
  // the installer's own message.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path written = dir / (std::string(kHostName) + ".json");
  std::ifstream in(written);
  const auto m = nlohmann::json::parse(in);
  EXPECT_EQ(m["name"], kHostName);
  EXPECT_EQ(m["path"], "/opt/h/host");
  EXPECT_EQ(m["type"], "stdio");
  EXPECT_EQ(m["allowed_extensions"], nlohmann::json::array({"signing-demo@hexra.example"}));
  EXPECT_FALSE(m.contains("allowed_origins"));
  EXPECT_FALSE(fs::exists(home / ".config")) << "no Chromium manifests for a Firefox install";

  r = hexra::test::run_process({tool, "--uninstall", "--browser", "firefox"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listing(), before);

  // Into a home without those folders: they go again with the manifest.
  fs::remove_all(home / ".mozilla");
  // No --host-path this time: the installer has to manage without one.
  ASSERT_EQ(
      hexra::test::run_process({tool, "--browser", "firefox", "--firefox-extension", "a@b.c"}, env)
          .exit_code,
      0);
  ASSERT_TRUE(fs::exists(written));
  ASSERT_EQ(hexra::test::run_process({tool, "--uninstall", "--browser", "firefox"}, env).exit_code,
            0);
  // The listing starts below home, so empty means that .mozilla itself is gone, not just the
  // manifest in it.
  EXPECT_TRUE(listing().empty());
  fs::remove_all(home);
}

}  // namespace
