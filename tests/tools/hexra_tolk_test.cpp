// hexra-tolk run as a program against a fresh simulated HSM: provisioning
// from the simulator's demo PKI, PIN handling, key generation with an account
// binding and its verification, JSON output, exit codes and --help.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "sim_fixture.h"

namespace {

using hexra::test::ProcessResult;
using Json = nlohmann::json;

// Runs the hexra-tolk program as a child process and judges it by exit code, standard output and
// standard error. Most tests first build a Device, which starts a simulator and writes the PKI,
// PIN and account key files, and then pass those paths to tool(). State lives in the simulated
// device between the runs, so the order of the commands within a test matters: a PIN is set before
// certificates are injected or keys generated. The prompts are tested through on_terminal(), which
// gives the program a pseudo-terminal instead of pipes.
const std::string kTool = HEXRA_BUILD_DIR "/tools/hexra-tolk";
// 32 hex digits, 16 bytes. The first byte is 00, which the tampering test relies on when it looks
// for the DID inside a certificate.
const std::string kDidHex = "000102030405060708090a0b0c0d0e0f";
const std::string kDid = "did:tevaro:" + kDidHex;
const std::string kLabel = "tevaro-witness";

// Each call is a new process, so nothing carries over from one command to the next except what the
// device and the files hold. `input` becomes the program's standard input and is empty by default.
ProcessResult tool(const std::vector<std::string> &args, const std::string &input = {}) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  return hexra::test::run_process(
      argv, {{"HEXRA_LIB_DIR", HEXRA_BUILD_DIR "/hexra/src:" HEXRA_BUILD_DIR "/hexra/tolk"}}, input,
      std::chrono::seconds(60));
}

Json json_of(const ProcessResult &r) {
  // The false turns parse exceptions off: bad text comes back as a discarded value, and the check
  // below can report the output that failed to parse.
  Json j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.out;
  return j;
}

std::string describe(const ProcessResult &r) {
  return "exit " + std::to_string(r.exit_code) + "\nout: " + r.out + "\nerr: " + r.err;
}

void write_text(const std::string &path, const std::string &text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a child process opens it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string &path) {
  // A file that cannot be opened reads as an empty string, so callers notice it through their own
  // checks.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new P-256 key as a PEM private key file and a PEM public key file.
void write_account_key(const std::string &priv_path, const std::string &pub_path) {
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // ASSERT leaves only this function. The Device constructor that called it goes on, with the test
  // already marked as failed.
  ASSERT_NE(key, nullptr);
  FILE *f = std::fopen(priv_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // No cipher and no passphrase are given, so the key is stored unencrypted and the tool can load
  // it without asking.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(pub_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_PUBKEY(f, key);
  std::fclose(f);
  EVP_PKEY_free(key);
}

// A simulated device with the simulator's demo PKI, a PIN file and an account
// key in its directory.
class Device {
 public:
  // `extra` is appended to the device description after a comma: "button=300" gives
  // "serial=...,button=300". An empty one adds no comma.
  explicit Device(const std::string &extra = {})
      : serial_(hexra::test::unique_serial("TL")),
        sim_({"--device", "serial=" + serial_ + (extra.empty() ? "" : "," + extra)}) {
    // This creates the files that pki() points to, so it has to run after the simulator has its
    // directory and before provision().
    auto r = hexra::test::run_process(
        {hexra::test::simulator_binary(), "provision", "--dir", sim_.dir(), "--serial", serial_});
    // EXPECT and not ASSERT, because ASSERT contains a return that a constructor does not accept.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    write_text(path("pin"), "1234\n");
    write_text(path("wrong-pin"), "9999\n");
    write_account_key(path("acct.pem"), path("acct.pub"));
    // A second account that signs nothing; its public key serves as the wrong one when a binding
    // is checked.
    write_account_key(path("other.pem"), path("other.pub"));
  }
  std::string path(const std::string &name) const { return sim_.dir() + "/" + name; }
  std::string pki(const std::string &name) const { return sim_.dir() + "/pki/" + name; }
  const std::string &serial() const { return serial_; }
  void press() const { EXPECT_EQ(sim_.ctl("press " + serial_).exit_code, 0); }

  // PIN, chain from the demo PKI, device certificate: the provisioning
  // script's lines.
  void provision() const {
    // The PIN comes first because each injection below authenticates with it. A failed ASSERT ends
    // provision() but not the test that called it.
    ASSERT_EQ(tool({"pin", "set", "--pin-file", path("pin")}).exit_code, 0);
    const std::pair<const char *, std::string> slots[] = {{"4", pki("root-ca.der")},
                                                          {"5", pki("inter-ca.der")},
                                                          {"6", pki("issuing-ca.der")},
                                                          {"2", pki("device-" + serial_ + ".der")}};
    for (const auto &[slot, file] : slots) {
      auto r = tool({"cert", "inject", slot, file, "--pin-file", path("pin")});
      ASSERT_EQ(r.exit_code, 0) << "slot " << slot << ": " << describe(r);
    }
  }

  // Hands back the raw result without checking it, since one test expects the generation to be
  // refused.
  ProcessResult generate_bound(const std::string &label) const {
    return tool({"keys", "generate", label, "--did", kDidHex, "--account-key", path("acct.pem"),
                 "--pin-file", path("pin")});
  }

 private:
  // Has to stay declared before sim_: members are initialised in this order, and the arguments of
  // sim_ use the serial.
  std::string serial_;
  hexra::test::Simulator sim_;
};

TEST(HexraTolkFlow, ProvisionsAFreshDeviceAndBindsAKeyToAnAccount) {
  Device dev;
  // Taken before provision(), so that the same fields read again below show what provisioning
  // changed.
  Json before = json_of(tool({"--json", "info"}));
  EXPECT_EQ(before["pin"], "not set");
  EXPECT_EQ(before["org_cert_present"], false);
  EXPECT_EQ(before["usb_serial"], dev.serial());

  dev.provision();
  auto gen = dev.generate_bound(kLabel);
  ASSERT_EQ(gen.exit_code, 0) << describe(gen);
  EXPECT_NE(gen.out.find(kDid), std::string::npos) << gen.out;

  // People's text names the DID; JSON carries every check.
  auto verify = tool({"keys", "cert-verify", kLabel, "--account-pub", dev.path("acct.pub")});
  ASSERT_EQ(verify.exit_code, 0) << describe(verify);
  EXPECT_NE(verify.out.find(kDid), std::string::npos) << verify.out;
  // The switch stands at the end here and in front of the command elsewhere; both places have to
  // work.
  Json v = json_of(
      tool({"keys", "cert-verify", kLabel, "--account-pub", dev.path("acct.pub"), "--json"}));
  EXPECT_EQ(v["did"], kDid);
  EXPECT_EQ(v["certificate_valid"], true);
  EXPECT_EQ(v["account_signature_valid"], true);
  // 130 hex digits are 65 bytes, the size of an uncompressed P-256 point: one prefix byte and two
  // coordinates of 32.
  EXPECT_EQ(v["public_key"].get<std::string>().size(), 130u);

  Json info = json_of(tool({"info", "--json"}));
  EXPECT_EQ(info["pin"], "set");
  EXPECT_EQ(info["org_cert_present"], true);
  Json chain = json_of(tool({"--json", "cert", "status"}));
  // 7 is binary 111: three bits are set, although provision() filled four slots.
  EXPECT_EQ(chain["slot_mask"], 7);
  EXPECT_EQ(chain["locked"], false);
  Json list = json_of(tool({"--json", "keys", "list"}));
  ASSERT_EQ(list["keys"].size(), 1u);
  EXPECT_EQ(list["keys"][0]["label"], kLabel);

  Json att = json_of(tool({"--json", "attest", "--dik", "--nonce", "0102"}));
  EXPECT_EQ(att["nonce"], "0102");
  // 128 hex digits are 64 bytes, two 32-byte halves.
  EXPECT_EQ(att["signature"].get<std::string>().size(), 128u);
  // Still 1 after a key certificate has been made, so making that certificate did not advance this
  // counter.
  EXPECT_EQ(att["counter"], 1);
  EXPECT_EQ(tool({"attest", "--key", kLabel}).exit_code, 0);

  // One signature with presence: the tool waits until the button is pressed.
  const std::string digest = std::string(62, 'a') + "07";
  // tool() returns only when the program exits, so it needs its own thread while this one presses
  // the button. The captures by reference hold because signing.get() is called before digest and
  // dev go out of scope.
  auto signing = std::async(std::launch::async, [&] {
    return tool({"--json", "sign", kLabel, "--digest", digest, "--pin-file", dev.path("pin")});
  });
  // Leaves the tool time to start and reach the wait for the button, since the press is sent only
  // once.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  dev.press();
  ProcessResult signed_once = signing.get();
  ASSERT_EQ(signed_once.exit_code, 0) << describe(signed_once);
  Json sig = json_of(signed_once);
  EXPECT_EQ(sig["signature_valid"], true);
  EXPECT_EQ(sig["payload_hash"], digest);
  EXPECT_EQ(sig["public_key"], v["public_key"]);

  Json counters = json_of(tool({"--json", "counters"}));
  // The key was used twice, by attest --key and by sign, yet its counter reads 1: only one of the
  // two counts. The DIK counter also stays at the value of its single attestation.
  EXPECT_EQ(counters["keys"][kLabel], 1);
  EXPECT_EQ(counters["dik"], 1);
}

TEST(HexraTolkFlow, KeyCertificateChecksFailWithExitThree) {
  Device dev;
  dev.provision();
  ASSERT_EQ(dev.generate_bound(kLabel).exit_code, 0);
  // Made without --did and --account-key, so its certificate carries no binding.
  ASSERT_EQ(tool({"keys", "generate", "plain", "--pin-file", dev.path("pin")}).exit_code, 0);

  // A key without binding has no DID, and no account signature to check.
  Json plain = json_of(tool({"--json", "keys", "cert-verify", "plain"}));
  EXPECT_TRUE(plain["did"].is_null());
  EXPECT_EQ(plain["certificate_valid"], true);
  // Asking for an account check on a key that has none is a failed check, exit 3, even though the
  // certificate itself was just found valid.
  EXPECT_EQ(tool({"keys", "cert-verify", "plain", "--account-pub", dev.path("acct.pub")}).exit_code,
            3);

  // The binding names the key it was made for, and the account that signed it.
  auto other =
      tool({"--json", "keys", "cert-verify", kLabel, "--account-pub", dev.path("other.pub")});
  EXPECT_EQ(other.exit_code, 3);
  EXPECT_EQ(json_of(other)["account_signature_valid"], false);
  ASSERT_EQ(tool({"keys", "cert", kLabel, "--out", dev.path("bound.cert")}).exit_code, 0);
  // The certificate is genuine and the account key is the right one; the check fails only because
  // it was issued for another key.
  auto foreign = tool({"keys", "cert-verify", "plain", "--cert-file", dev.path("bound.cert"),
                       "--account-pub", dev.path("acct.pub")});
  EXPECT_EQ(foreign.exit_code, 3) << describe(foreign);

  const std::string cert = read_text(dev.path("bound.cert"));
  // The signature is the last 64 bytes of the file and the body is everything before it.
  const std::string body_tail = cert.substr(0, cert.size() - 64);
  struct Case {
    const char *what;
    std::string bytes;
  };
  std::string flipped_sig = cert;
  // Five bytes from the end lies inside those 64 bytes, so the body stays as it was and only the
  // signature changes.
  flipped_sig[cert.size() - 5] = static_cast<char>(flipped_sig[cert.size() - 5] ^ 1);
  // The user info (192 bytes) ends the body and starts with the DID: a
  // changed DID keeps the body decodable and must break the DIK signature.
  std::string other_did = cert;
  // Counted from the start of the file this is cert.size() - 256: 64 bytes of signature and 192 of
  // user info. A certificate of 400 bytes would have it at offset 144.
  const std::size_t did_byte = body_tail.size() - 192;
  // Confirms the offset: the DID begins with 00. If the layout changed, the test would stop here
  // instead of altering some other byte.
  ASSERT_EQ(other_did[did_byte], '\0');
  other_did[did_byte] = '\x01';
  const Case cases[] = {
      {"signature byte", flipped_sig},
      {"DID byte", other_did},
      {"signature only", cert.substr(cert.size() - 64)},
      {"body without signature", body_tail},
  };
  for (const Case &c : cases) {
    write_text(dev.path("tampered.cert"), c.bytes);
    // No account key is passed, so exit 3 has to come from the certificate check alone.
    auto r = tool({"keys", "cert-verify", kLabel, "--cert-file", dev.path("tampered.cert")});
    EXPECT_EQ(r.exit_code, 3) << c.what << ": " << describe(r);
  }
  // Written again because the loop left its last case, the body without a signature, in this file.
  write_text(dev.path("tampered.cert"), other_did);
  Json shown = json_of(
      tool({"--json", "keys", "cert-verify", kLabel, "--cert-file", dev.path("tampered.cert")}));
  EXPECT_EQ(shown["certificate_valid"], false);
  // The first two digits, 00, are replaced by 01, so the text starts with 010102. The DID is still
  // shown although the certificate is reported as invalid.
  EXPECT_EQ(shown["did"], "did:tevaro:01" + kDidHex.substr(2));
  EXPECT_EQ(shown["error"]["exit_code"], 3);
}

TEST(HexraTolkPin, WrongPinNamesTheStatusAndTheRetriesLeft) {
  Device dev;
  ASSERT_EQ(tool({"pin", "set", "--pin-stdin"}, "1234\n").exit_code, 0);
  // A PIN that exists cannot be set again, only changed; the one set above stays in force.
  auto again = tool({"pin", "set", "--pin-file", dev.path("pin")});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("UV_ALREADY_SET"), std::string::npos) << again.err;

  auto first = tool({"pin", "verify", "--pin-file", dev.path("wrong-pin")});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_NE(first.err.find("UV_REQUIRED"), std::string::npos) << first.err;
  // The first wrong attempt leaves 7, so the count starts at 8; the next one below leaves 6.
  EXPECT_NE(first.err.find("retries 7"), std::string::npos) << first.err;
  EXPECT_EQ(first.out, "");
  // With --json the error object goes to standard output, while the plain run above kept that
  // empty and wrote to standard error.
  auto second = tool({"--json", "pin", "verify", "--pin-stdin"}, "9999\n");
  Json err = json_of(second)["error"];
  EXPECT_EQ(err["status"], "UV_REQUIRED");
  EXPECT_EQ(err["retries"], 6);
  EXPECT_EQ(err["exit_code"], 1);
  EXPECT_EQ(err["step"], "verifying the PIN");

  // A right PIN restores the retries; a change takes both PINs from stdin.
  EXPECT_EQ(tool({"pin", "verify", "--pin-file", dev.path("pin")}).exit_code, 0);
  // The two lines are read in order, the current PIN first and then the new one.
  auto changed = tool({"pin", "change", "--pin-stdin", "--new-pin-stdin"}, "1234\n5678\n");
  ASSERT_EQ(changed.exit_code, 0) << describe(changed);
  // The file still holds 1234, which is now the wrong PIN. Retries of 7 and not 5 show that the
  // count had been restored in between.
  auto old = tool({"pin", "verify", "--pin-file", dev.path("pin")});
  EXPECT_NE(old.err.find("retries 7"), std::string::npos) << old.err;
  // The line ending is not part of the PIN, whether it is "\n" or "\r\n".
  EXPECT_EQ(tool({"pin", "verify", "--pin-stdin"}, "5678\r\n").exit_code, 0);
}

TEST(HexraTolkKeys, BindingOnADeviceWithoutUserInfoIsRefusedBeforeGenerating) {
  // Describes the device as version 0.3.0, which the tool has to recognise as lacking user info.
  Device dev("tolk=0.3.0");
  ASSERT_EQ(tool({"pin", "set", "--pin-file", dev.path("pin")}).exit_code, 0);
  auto r = dev.generate_bound(kLabel);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("user-info"), std::string::npos) << r.err;
  // An error alone would not prove much: the empty list shows that no unbound key was left on the
  // device.
  EXPECT_TRUE(json_of(tool({"--json", "keys", "list"}))["keys"].empty());
}

TEST(HexraTolkSign, NoButtonPressTimesOut) {
  Device dev("button=300");
  dev.provision();
  ASSERT_EQ(tool({"keys", "generate", "k", "--pin-file", dev.path("pin")}).exit_code, 0);
  // Nobody calls press() here, so the device's own button limit ends the request and the tool
  // reports its status.
  auto r = tool({"sign", "k", "--digest", std::string(64, '1'), "--pin-file", dev.path("pin")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("USER_ACTION_TIMEOUT"), std::string::npos) << r.err;
}

// The tool on a terminal of its own (a pseudo-terminal): each prompt is
// awaited and answered; returns everything the terminal showed.
struct TerminalRun {
  // Stays -1 when the fork fails, which no test accepts as a result.
  int exit_code = -1;
  std::string shown;
};

TerminalRun on_terminal(const std::vector<std::string> &args,
                        const std::vector<std::pair<std::string, std::string>> &dialogue) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv, so argv must not change after this point. execv()
  // also needs the closing null pointer.
  std::vector<char *> cargv;
  for (std::string &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int master = -1;
  // The child gets the pseudo-terminal as standard input, output and error, and the parent reads
  // and types through `master`.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // The child must never return into the test runner. If execv() fails, _exit() ends it at once,
  // without the parent's exit handlers, and 127 shows up as the exit code.
  if (pid == 0) {
    ::setenv("HEXRA_LIB_DIR", HEXRA_BUILD_DIR "/hexra/src:" HEXRA_BUILD_DIR "/hexra/tolk", 1);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  // Appends whatever has arrived to run.shown. False means silence for the whole timeout, or that
  // the terminal was closed by the child's exit.
  auto read_some = [&](int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    run.shown.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  // Where the search for the next prompt begins, so that text already answered is not matched
  // again.
  std::size_t from = 0;
  for (const auto &[prompt, answer] : dialogue) {
    while (run.shown.find(prompt, from) == std::string::npos) {
      if (!read_some(10000)) break;
    }
    // Skips everything received so far. This works because the tool prints the next prompt only
    // after it has read the answer to this one.
    from = run.shown.size();
    EXPECT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  // Collects the remaining output before waiting for the child, which could otherwise block on a
  // full terminal buffer and never exit.
  while (read_some(10000)) {
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = hexra::test::exit_code_of(status);
  return run;
}

TEST(HexraTolkTerminal, PinsAreTypedWithoutEchoAndInitWantsYes) {
  Device dev;
  auto set = on_terminal({"pin", "set"},
                         {{"New HSM PIN: ", "4711\n"}, {"Repeat the new PIN: ", "4711\n"}});
  EXPECT_EQ(set.exit_code, 0) << set.shown;
  // A terminal with echo on would send the typed digits back, and they would appear in `shown`.
  EXPECT_EQ(set.shown.find("4711"), std::string::npos) << set.shown;
  auto verify = on_terminal({"pin", "verify"}, {{"HSM PIN: ", "4711\n"}});
  EXPECT_EQ(verify.exit_code, 0) << verify.shown;
  EXPECT_EQ(verify.shown.find("4711"), std::string::npos) << verify.shown;

  // The confirmation is case-sensitive: "yes" is refused, and the PIN that is still set shows that
  // nothing was erased.
  auto refused = on_terminal({"device", "init"}, {{"Type YES", "yes\n"}});
  EXPECT_EQ(refused.exit_code, 1) << refused.shown;
  EXPECT_EQ(json_of(tool({"--json", "info"}))["pin"], "set");
  auto confirmed = on_terminal({"device", "init"}, {{"Type YES", "YES\n"}});
  EXPECT_EQ(confirmed.exit_code, 0) << confirmed.shown;
  EXPECT_EQ(json_of(tool({"--json", "info"}))["pin"], "not set");
}

// Refused before any device is looked for: no simulator needed.
TEST(HexraTolkUsage, BadCommandLinesExitTwo) {
  // /dev/null stands for an empty PIN file and /nonexistent for one that cannot be opened. Other
  // rows miss a required length: the DID "0102" has 4 hex digits where kDidHex has 32, and the
  // digest "abcd" has 4 instead of 64.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"keys"},
      {"keys", "generate"},
      {"keys", "info", "a", "b"},
      {"keys", "info", std::string(24, 'x')},
      {"keys", "list", "--pin-file"},
      {"keys", "info", "a", "--bogus"},
      {"keys", "generate", "k", "--did", kDidHex, "--pin-file", "/dev/null"},
      {"keys", "generate", "k", "--did", "0102", "--account-key", "/nonexistent", "--pin-file",
       "/dev/null"},
      {"keys", "generate", "k", "--did", kDidHex, "--account-key", "/nonexistent", "--pin-file",
       "/dev/null"},
      {"keys", "generate", "k", "--pin-file", "/nonexistent"},
      {"pin", "verify", "--pin-file", "/dev/null"},
      {"pin", "verify", "--pin-file", "/dev/null", "--pin-stdin"},
      {"pin", "verify", "1234"},
      {"cert", "inject", "3", "/dev/null"},
      {"cert", "inject", "4", "/dev/null", "--pin-file", "/dev/null"},
      {"cert", "read", "8"},
      {"attest"},
      {"attest", "--dik", "--key", "k"},
      {"attest", "--dik", "--nonce", "0g"},
      {"sign", "k", "--digest", "abcd", "--pin-file", "/dev/null"},
  };
  for (const auto &args : cases) {
    std::string line;
    for (const auto &a : args) line += a + " ";
    auto r = tool(args);
    EXPECT_EQ(r.exit_code, 2) << line << describe(r);
    // The prefix shows that the tool itself refused the line and said so on standard error.
    EXPECT_NE(r.err.find("hexra-tolk: "), std::string::npos) << line;
  }
  // Usage errors keep to the JSON form as well, with the exit code repeated in the object.
  Json err = json_of(tool({"--json", "attest"}))["error"];
  EXPECT_EQ(err["exit_code"], 2);
}

// Every command listed by the tool's help has a help text of its own, and
// the documentation describes it.
TEST(HexraTolkHelp, EveryCommandHasHelpAndDocumentation) {
  auto top = tool({"--help"});
  ASSERT_EQ(top.exit_code, 0);
  EXPECT_NE(top.out.find("exit codes"), std::string::npos);
  // If the document is missing this is empty, and each command below fails as undocumented.
  const std::string docs = read_text(HEXRA_SRC_DIR "/docs/hexra-tolk.md");
  std::istringstream lines(top.out.substr(top.out.find("commands:")));
  std::string line;
  // Drops the "commands:" heading itself; the list then runs to the first blank line.
  std::getline(lines, line);
  int commands = 0;
  while (std::getline(lines, line) && !line.empty()) {
    // "  keys generate LABEL      summary": the lower-case words are the command.
    std::istringstream words(line.substr(0, line.find("  ", 2)));
    // The search for two spaces starts at position 2, past the indent, and so cuts off the
    // summary. Of "keys generate LABEL" the words keys and generate are kept, and LABEL stops the
    // loop because it is in capitals.
    std::vector<std::string> argv;
    std::string w;
    while (words >> w && std::islower(static_cast<unsigned char>(w[0]))) argv.push_back(w);
    // Protects argv[0] below, which would not exist for a line without a lower-case word.
    ASSERT_FALSE(argv.empty()) << line;
    std::string words_text = argv[0] + (argv.size() > 1 ? " " + argv[1] : "");
    argv.push_back("--help");
    auto r = tool(argv);
    EXPECT_EQ(r.exit_code, 0) << words_text;
    // rfind() with position 0 matches only at the start, so the usage line has to come first and
    // name this very command.
    EXPECT_EQ(r.out.rfind("usage: hexra-tolk " + words_text, 0), 0u) << words_text << ": " << r.out;
    EXPECT_NE(docs.find("hexra-tolk " + words_text), std::string::npos)
        << words_text << " is not documented";
    ++commands;
  }
  // Without this, an empty command list would pass with nothing checked.
  EXPECT_GT(commands, 0);
}

}  // namespace
