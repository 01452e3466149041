// The host's start-up decisions from its command line and environment: when
// it prints its usage, which bundle directory it settles on, and the library
// directories it defaults to.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup.h"

namespace hexra::host {
namespace {

namespace fs = std::filesystem;

bool help(std::vector<const char *> argv) { return asks_for_help(argv); }

TEST(HostStartup, UsageOnlyForHelpAsTheOneArgument) {
  EXPECT_TRUE(help({"host", "--help"}));
  EXPECT_TRUE(help({"host", "-h"}));
  // What browsers pass is never a request for the usage text.
  EXPECT_FALSE(help({"host"}));
  EXPECT_FALSE(help({"host", "chrome-extension://abc/"}));
  EXPECT_FALSE(help({"host", "--help", "--parent-window=0"}));
  EXPECT_FALSE(help({"host", "/path/manifest.json", "--help"}));
  EXPECT_FALSE(help({"host", "--helpx"}));
}

class BundleDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hexra-startup-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path resolve(std::optional<std::string_view> env) const {
    return resolve_bundle_dir(env, root_ / "bin", "Linux", "x86_64");
  }
  fs::path root_;
};

TEST_F(BundleDir, SetVariableWinsEmptyOrUnsetFallsBackToTheExecutable) {
  EXPECT_EQ(resolve("/elsewhere"), fs::path("/elsewhere"));
  EXPECT_EQ(resolve(""), root_ / "bin");
  EXPECT_EQ(resolve(std::nullopt), root_ / "bin");
}

TEST_F(BundleDir, VendorDirectoryOfThisMachineThenParentWithLib) {
  fs::create_directories(root_ / "lib");
  EXPECT_EQ(resolve(std::nullopt), root_);
  fs::create_directories(root_ / "bin" / "vendor" / "linux-x64");
  EXPECT_EQ(resolve(std::nullopt), root_ / "bin" / "vendor" / "linux-x64");
  // Another machine's vendor directory is not this one's bundle.
  EXPECT_EQ(resolve_bundle_dir(std::nullopt, root_ / "bin", "Linux", "aarch64"), root_);
}

TEST(HostStartup, LibraryDirectoriesDefaultToTheBundleAndItsLib) {
  EXPECT_EQ(default_lib_dir_value("/opt/hexra"), "/opt/hexra:/opt/hexra/lib");
}

}  // namespace
}  // namespace hexra::host
