// The Windows programs under wine against a Linux hexra-sim reached over TCP:
// the signing host started as a browser starts it, hexra-tolk provisioning a
// fresh device, device selection, the installer's registry keys, the unzipped
// Windows bundle.
// HEXRA_WIN_BUILD names the Windows build; the simulator listens on TCP
// (HEXRA_SIM_TRANSPORT=tcp, which also sends this process's own device calls
// over TCP).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "child_process.h"
#include "host_process.h"
#include "p256_key.h"
#include "provision.h"
#include "sim_fixture.h"

namespace hexra::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

constexpr const char *kPin = "246810";

std::string win_build() {
  const char *dir = std::getenv("HEXRA_WIN_BUILD");
  return dir != nullptr ? dir : "";
}

// The wine path of a Linux path (wine's Z: drive is /).
std::string wine_path(const std::string &path) {
  std::string out = "Z:" + path;
  for (char &c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::vector<std::string> wine(const std::string &exe) { return {win_build() + "/wine-run", exe}; }

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes b64(const Json &v) { return *hexra::host::base64_decode(v.get<std::string>()); }

Json sign_req(const char *op, std::uint8_t fill) {
  return Json{{"op", op}, {"digest_sha256_base64", hexra::host::base64_encode(Bytes(32, fill))}};
}

class Wine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (win_build().empty()) GTEST_SKIP() << "HEXRA_WIN_BUILD names no Windows build";
  }
};

// A provisioned simulated device and a folder of its own standing in for the
// host's bundle folder (host.log goes there; the libraries come from
// bundle-sim).
class HostUnderWine : public Wine {
 protected:
  HostUnderWine() : serial_(unique_serial("HW")), sim_({"--serial", serial_}) {}
  void SetUp() override {
    Wine::SetUp();
    if (IsSkipped()) return;
    provision_device(sim_.dir(), serial_, kPin);
    bundle_dir_ = sim_.dir() + "/bundle";
    fs::create_directories(bundle_dir_);
  }
  std::unique_ptr<HostProcess> start_host() {
    return std::make_unique<HostProcess>(
        EnvAdditions{{"HEXRA_SIM_DIR", wine_path(sim_.dir())},
                     {"HEXRA_BUNDLE_DIR", wine_path(bundle_dir_)},
                     {"HEXRA_LIB_DIR", wine_path(win_build() + "/bundle-sim")}},
        wine(win_build() + "/bundle-sim/tolk_ostrel_host.exe"));
  }
  void ctl(const std::string &cmd) {
    const auto r = sim_.ctl(cmd);
    ASSERT_EQ(r.exit_code, 0) << cmd << ": " << r.output;
  }
  std::string host_log() const { return read_file(fs::path(bundle_dir_) / "host.log"); }

  std::string serial_;
  Simulator sim_;
  std::string bundle_dir_;
};

// Every signature is checked with OpenSSL over the evidence it came with.
void expect_signed(const Json &reply, const Bytes &pub, const std::string &what) {
  ASSERT_EQ(reply["ok"], true) << what << ": " << reply.dump();
  EXPECT_TRUE(
      verifies_raw_sha256(pub, b64(reply["evidence_base64"]), b64(reply["signature_base64"])))
      << what;
}

TEST_F(HostUnderWine, LoginSilentSignsSessionWindowAndPresence) {
  auto host = start_host();
  EXPECT_EQ(host->request({{"op", "probe"}}).dump(), R"({"ok":true,"device_present":true})");
  const Json login = host->request({{"op", "login"}, {"pin", kPin}});
  ASSERT_EQ(login["ok"], true) << login.dump();
  const Bytes pub = b64(login["public_key_raw_base64"]);
  for (std::uint8_t i = 1; i <= 3; ++i) {
    expect_signed(host->request(sign_req("sign", i)), pub, "silent sign " + std::to_string(i));
  }
  // Past the session's 30-minute window the host opens a new one with the
  // PIN it keeps, unseen by the page.
  ctl("advance " + serial_ + " 1900000");
  expect_signed(host->request(sign_req("sign", 9)), pub, "sign after the window");
  // With presence: the host waits until the button is pressed.
  host->send(sign_req("sign_with_presence", 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ctl("press " + serial_);
  const auto presence = host->reply(std::chrono::seconds(60));
  ASSERT_TRUE(presence.has_value());
  expect_signed(*presence, pub, "sign_with_presence");
  EXPECT_EQ(host->finish(), 0);

  // The log went to host.log in the bundle folder, the PIN nowhere in it.
  const std::string log = host_log();
  EXPECT_NE(log.find("[timing] op=sign_with_presence took"), std::string::npos) << log;
  EXPECT_NE(log.find("'pin': '<redacted>'"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPin), std::string::npos) << log;
  // Standard error keeps only what the library's device selection says.
  EXPECT_EQ(host->log().find("[traffic]"), std::string::npos) << host->log();
}

// Windows' text mode would turn 0x0A into 0x0D 0x0A and stop reading at 0x1A:
// lengths and bodies holding these bytes must pass untouched both ways.
TEST_F(HostUnderWine, LengthsAndBodiesWithNewlineReturnAndEofBytesPassIntact) {
  auto host = start_host();
  const struct {
    std::string body;  // its length is one of the three bytes
  } requests[] = {
      {R"({"op":"x"})"},                               // 10 = 0x0A
      {"{\"op\":\r\n\"xy\"}"},                         // 13 = 0x0D, with CR LF inside
      {"{\r\n\"op\"\r\n:\r\n\"probe\"\r\n}\r\n\r\n"},  // 26 = 0x1A
  };
  const std::size_t lengths[] = {0x0A, 0x0D, 0x1A};
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    ASSERT_EQ(requests[i].body.size(), lengths[i]);
    host->send_raw(requests[i].body);
    const auto reply = host->reply(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value()) << "no reply to request " << i << "\n" << host_log();
    if (i < 2) {
      EXPECT_EQ((*reply)["ok"], false) << reply->dump();
    } else {
      EXPECT_EQ(reply->dump(), R"({"ok":true,"device_present":true})");
    }
  }
  // Replies whose length prefix holds 0x0A and 0x0D: signatures of varying
  // length come back whole (the reader counts every byte).
  const Json login = host->request({{"op", "login"}, {"pin", kPin}});
  ASSERT_EQ(login["ok"], true) << login.dump();
  const Bytes pub = b64(login["public_key_raw_base64"]);
  for (std::uint8_t i = 0x0A; i <= 0x0D; ++i) {
    expect_signed(host->request(sign_req("sign", i)), pub, "sign " + std::to_string(i));
  }
  EXPECT_EQ(host->finish(), 0);
}

class ToolsUnderWine : public Wine {};

// hexra-tolk.exe takes a fresh simulated device from nothing to a signature.
TEST_F(ToolsUnderWine, HexraTolkProvisionsAFreshDevice) {
  const std::string serial = unique_serial("TW");
  Simulator sim({"--serial", serial});
  ASSERT_EQ(run_process({simulator_binary(), "provision", "--dir", sim.dir(), "--serial", serial})
                .exit_code,
            0);
  std::ofstream(sim.dir() + "/pin", std::ios::binary) << "1234\n";
  const EnvAdditions env{{"HEXRA_SIM_DIR", wine_path(sim.dir())}};
  const std::string exe = win_build() + "/bundle-sim/hexra-tolk.exe";
  auto tool = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = wine(exe);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, env, {}, std::chrono::seconds(90));
  };
  const std::string pin_file = wine_path(sim.dir() + "/pin");
  auto r = tool({"pin", "set", "--pin-file", pin_file});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::pair<const char *, std::string> slots[] = {{"4", "root-ca.der"},
                                                        {"5", "inter-ca.der"},
                                                        {"6", "issuing-ca.der"},
                                                        {"2", "device-" + serial + ".der"}};
  for (const auto &[slot, file] : slots) {
    r = tool(
        {"cert", "inject", slot, wine_path(sim.dir() + "/pki/" + file), "--pin-file", pin_file});
    ASSERT_EQ(r.exit_code, 0) << "slot " << slot << ": " << r.out << r.err;
  }
  r = tool({"keys", "generate", "tevaro-witness", "--pin-file", pin_file});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = tool({"--json", "info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json info = Json::parse(r.out);
  EXPECT_EQ(info["pin"], "set");
  EXPECT_EQ(info["org_cert_present"], true);
  EXPECT_EQ(info["usb_serial"], serial);

  auto signing = std::async(std::launch::async, [&] {
    return tool({"--json", "sign", "tevaro-witness", "--digest", std::string(64, 'b'), "--pin-file",
                 pin_file});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sim.ctl("press " + serial).exit_code, 0);
  r = signing.get();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out)["signature_valid"], true) << r.out;
}

// Device selection in libhexra.dll (hexra-link.exe detect) among three
// simulated devices: the one HEXRA_SERIAL names, else the preference file's,
// else none without a terminal to ask on, the choices listed.
TEST_F(ToolsUnderWine, DeviceSelectionFollowsTheSerialAndThePreferenceFile) {
  const std::string a = unique_serial("SA"), b = unique_serial("SB"), c = unique_serial("SC");
  Simulator sim({"--serial", a, "--serial", b, "--serial", c});
  const std::string conf = sim.dir() + "/prefs.conf";
  std::ofstream(conf, std::ios::binary) << "# the one on the desk\n" << c << "\n";
  const struct {
    const char *what;
    EnvAdditions env;
    int exit_code;
    std::string out;  // found in standard output
    std::string err;  // found in standard error
  } cases[] = {
      {"HEXRA_SERIAL", {{"HEXRA_SERIAL", b}}, 0, b, ""},
      {"USB_SERIAL_CONF", {{"USB_SERIAL_CONF", wine_path(conf)}}, 0, c, ""},
      {"nothing chosen", {}, 1, "", "3 Hexra HSMs detected"},
  };
  for (const auto &t : cases) {
    EnvAdditions env = t.env;
    env["HEXRA_SIM_DIR"] = wine_path(sim.dir());
    std::vector<std::string> argv = wine(win_build() + "/bundle-sim/hexra-link.exe");
    argv.push_back("detect");
    const ProcessResult r = run_process(argv, env, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, t.exit_code) << t.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(t.out), std::string::npos) << t.what << ": " << r.out;
    EXPECT_NE(r.err.find(t.err), std::string::npos) << t.what << ": " << r.err;
  }
}

// The installer's registry keys, read back with wine's reg, gone after
// --uninstall together with the manifests.
TEST_F(ToolsUnderWine, InstallerWritesAndRemovesTheRegistryKeys) {
  const std::string exe = win_build() + "/bundle-sim/hexra-host-install.exe";
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  auto reg_query = [&](const std::string &key) {
    return run_process({win_build() + "/wine-run", "reg", "query", "HKCU\\" + key, "/ve"});
  };
  const std::vector<std::string> keys = {
      "Software\\Google\\Chrome\\NativeMessagingHosts\\com.hexra.tolk_ostrel_host",
      "Software\\Chromium\\NativeMessagingHosts\\com.hexra.tolk_ostrel_host",
      "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.hexra.tolk_ostrel_host",
      "Software\\Mozilla\\NativeMessagingHosts\\com.hexra.tolk_ostrel_host"};

  std::vector<std::string> install = wine(exe);
  install.insert(install.end(),
                 {"--extension-id", id, "--firefox-extension", "signer@example.org"});
  auto r = run_process(install, {}, {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string &key : keys) {
    const auto q = reg_query(key);
    ASSERT_EQ(q.exit_code, 0) << key << ": " << q.out << q.err;
    // The default value names the manifest the installer wrote, beside the
    // others in the user's local application data.
    EXPECT_NE(q.out.find("NativeMessagingHosts\\"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("com.hexra.tolk_ostrel_host.json"), std::string::npos) << q.out;
  }

  std::vector<std::string> uninstall = wine(exe);
  uninstall.push_back("--uninstall");
  r = run_process(uninstall, {}, {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("removed"), std::string::npos) << r.out;
  for (const std::string &key : keys) EXPECT_NE(reg_query(key).exit_code, 0) << key;
}

// make package-windows's zip, unzipped, runs from its own folder: the host
// finds its DLLs beside it and writes host.log there. Its hidapi DLL is
// swapped for the simulated one, beside the programs as Windows loads DLLs.
TEST_F(HostUnderWine, UnzippedBundleSignsFromItsOwnFolder) {
  const fs::path zip = fs::path(win_build()) / "hexra-hsm-" HEXRA_VERSION "-win64.zip";
  ASSERT_TRUE(fs::exists(zip)) << zip;
  const fs::path into = fs::path(sim_.dir()) / "unzipped";
  fs::create_directories(into);
  ASSERT_EQ(
      run_process({"cmake", "-E", "chdir", into.string(), "cmake", "-E", "tar", "xf", zip.string()})
          .exit_code,
      0);
  const fs::path folder = into / ("hexra-hsm-" HEXRA_VERSION "-win64");
  ASSERT_TRUE(fs::exists(folder / "tolk_ostrel_host.exe"));
  fs::copy_file(fs::path(win_build()) / "bundle-sim" / "libhidapi.dll", folder / "libhidapi.dll",
                fs::copy_options::overwrite_existing);

  HostProcess host({{"HEXRA_SIM_DIR", wine_path(sim_.dir())}},
                   wine((folder / "tolk_ostrel_host.exe").string()));
  const Json login = host.request({{"op", "login"}, {"pin", kPin}});
  ASSERT_EQ(login["ok"], true) << login.dump();
  expect_signed(host.request(sign_req("sign", 1)), b64(login["public_key_raw_base64"]),
                "sign from the unzipped bundle");
  EXPECT_EQ(host.finish(), 0);
  const std::string log = read_file(folder / "host.log");
  EXPECT_NE(log.find("[timing] op=sign took"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPin), std::string::npos);
}

}  // namespace
}  // namespace hexra::test
