// hexra-tolk after a PIN change, stopped by gdb at exit() (main has returned,
// static objects still live): neither the old nor the new PIN, as text or as
// hash, nor the UV token and channel keys it used, is left in its memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "child_process.h"
#include "device_secrets.h"
#include "pin_traces.h"
#include "provision.h"
#include "sim_fixture.h"

namespace hexra::secrets_test {
namespace {

const std::string kTool = HEXRA_BUILD_DIR "/tools/hexra-tolk";
const test::EnvAdditions kToolEnv{
    {"HEXRA_LIB_DIR", HEXRA_BUILD_DIR "/hexra/src:" HEXRA_BUILD_DIR "/hexra/tolk"}};

// A temporary directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/hexra-secrets-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
  }
  ~TempDir() {
    for (const std::string &f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string file(const std::string &name, const std::string &text = {}) {
    const std::string path = dir_ + "/" + name;
    if (!text.empty()) std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// `argv` run under gdb (keeping what it frees), which stops it at exit() and
// writes its core image to `core_path` there.
std::vector<std::string> under_gdb(const std::string &core_path,
                                   const std::vector<std::string> &argv) {
  std::vector<std::string> gdb = {"gdb", "-nx", "-batch"};
  for (const std::string &command :
       {std::string("set breakpoint pending on"),
        "set environment LD_PRELOAD=" + kKeepFreed.at("LD_PRELOAD"), std::string("break exit"),
        std::string("run"), "gcore " + core_path, std::string("kill")}) {
    gdb.insert(gdb.end(), {"-ex", command});
  }
  gdb.push_back("--args");
  gdb.insert(gdb.end(), argv.begin(), argv.end());
  return gdb;
}

TEST(ToolCore, PinChangeLeavesNeitherPinBehind) {
  if (sanitized_build()) {
    GTEST_SKIP() << "core images of AddressSanitizer processes are too large to search";
  }
  const std::string serial = test::unique_serial("ST");
  test::Simulator sim({"--serial", serial});
  const std::string old_pin = random_pin(), new_pin = random_pin();
  test::provision_device(sim.dir(), serial, old_pin, {.chain = false, .pin = true, .key = false});

  TempDir tmp;
  const std::string old_file = tmp.file("old", old_pin + "\n"),
                    new_file = tmp.file("new", new_pin + "\n");
  const std::string core_path = tmp.file("core");
  const std::vector<std::string> change = {
      kTool, "pin", "change", "--pin-file", old_file, "--new-pin-file", new_file};
  const test::ProcessResult gdb =
      test::run_process(under_gdb(core_path, change), kToolEnv, {}, std::chrono::seconds(50));
  ASSERT_EQ(::access(core_path.c_str(), R_OK), 0) << gdb.out << gdb.err;
  EXPECT_NE(gdb.out.find("PIN changed"), std::string::npos) << gdb.out << gdb.err;

  const CoreImage core(core_path);
  expect_pin_traces(core, old_pin, "the old PIN");
  expect_pin_traces(core, new_pin, "the new PIN");
  // The UV token and the PIN channel's keys of the change end with it.
  expect_secrets(core, device_secrets(sim, serial, {"uv_token", "channel_shared", "channel_aes"}),
                 {}, "hexra-tolk after the change");

  // The change took: the device knows only the new PIN.
  EXPECT_EQ(test::run_process({kTool, "pin", "verify", "--pin-file", new_file}, kToolEnv).exit_code,
            0);
}

}  // namespace
}  // namespace hexra::secrets_test
