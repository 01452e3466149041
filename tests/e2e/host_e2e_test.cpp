// The signing host against a simulated HSM: the real host process, the real
// libraries it loads, the simulator's hidapi in front of the real one.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "host_process.h"
#include "loop.h"
#include "provision.h"
#include "sim_fixture.h"

namespace hexra::test {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// The tests use this PIN both to provision the simulated device and to log in. It is text of
// digits, which matters where a test sends the same digits as a JSON number.
constexpr const char *kPin = "246810";

// The value must be a JSON string holding valid base64. Any other JSON type makes get throw, which
// fails the test.
Bytes b64(const Json &v) { return *hexra::host::base64_decode(v.get<std::string>()); }

// Filling all 32 bytes with one value makes a digest easy to find again: fill 2 must come back as
// 32 bytes of 0x02 in the evidence.
std::string digest_b64(std::uint8_t fill) { return hexra::host::base64_encode(Bytes(32, fill)); }

Json sign_req(const char *op, std::uint8_t fill) {
  return Json{{"op", op}, {"digest_sha256_base64", digest_b64(fill)}};
}

// ECDSA P-256/SHA-256 over `msg` with a raw r‖s signature, by OpenSSL.
bool verifies(const Bytes &pub65, const Bytes &msg, const Bytes &sig) {
  // The public key is rebuilt from its raw point, so the check depends on OpenSSL and the returned
  // bytes alone, not on the host's own code.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  // The parameter constructor takes a non-const char pointer, hence a local array. The size 0
  // passed with it makes OpenSSL measure the string itself.
  char group[] = "prime256v1";
  // The parameters only point at group and pub65, so both must stay alive until EVP_PKEY_fromdata
  // has run. The point is expected uncompressed, 65 bytes for P-256.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t *>(pub65.data()), pub65.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return false;
  }
  // Ownership is taken as soon as the key exists; the raw pointer stays usable below because owned
  // lives until the function returns.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
  ECDSA_SIG *s = ECDSA_SIG_new();
  // The signature must hold 64 bytes: big-endian r in bytes 0 to 31 and s in 32 to 63.
  // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char *der = nullptr;
  // OpenSSL verifies ECDSA signatures in DER form, not raw. With der null, i2d_ECDSA_SIG allocates
  // the buffer, and its length varies with the leading bits of r and s, so it must be kept.
  const int der_len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // EVP_DigestVerify hashes msg itself, so callers pass the whole evidence and not its digest.
  // Only 1 means valid: 0 is a mismatch and a negative value an error, and both count as false
  // here.
  const bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), msg.data(),
                                   msg.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Big-endian read of bytes off to off + 3, which must exist: 00 00 01 02 gives 258.
std::uint32_t be32(const Bytes &b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
         (std::uint32_t{b[off + 2]} << 8) | b[off + 3];
}

// The 7 skips the text "frames=", and stoul stops at the first character that is not a digit, so
// later fields do no harm. The tests compare two readings, so traffic from provisioning drops out.
unsigned long frames(const Simulator &sim, const std::string &serial) {
  const std::string out = sim.ctl("stats " + serial).output;
  return std::stoul(out.substr(out.find("frames=") + 7));
}

// Each test gets its own simulator under a fresh serial, so device state such as PIN tries or a
// clock advance does not carry over to another test.
class HostE2E : public ::testing::Test {
 protected:
  explicit HostE2E(std::vector<std::string> extra = {})
      : serial_(unique_serial("HE")), sim_(args(serial_, std::move(extra))) {}
  // Static because it runs while sim_ is still being constructed. The serial goes in front:
  // {"--button-timeout-ms", "1500"} becomes --serial, the serial, then those two.
  static std::vector<std::string> args(const std::string &serial, std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--serial", serial});
    return extra;
  }
  // A failed ASSERT leaves only this helper. The calling test is marked failed but runs on.
  void ctl(const std::string &cmd) {
    const auto r = sim_.ctl(cmd);
    ASSERT_EQ(r.exit_code, 0) << cmd << ": " << r.output;
  }
  // Must stay declared before sim_: members are initialised in declaration order, and the
  // simulator's arguments are built from this serial.
  std::string serial_;
  Simulator sim_;
};

TEST_F(HostE2E, LoginSignAndCacheHit) {
  const Provisioned p = provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  EXPECT_EQ(host.request({{"op", "probe"}}).dump(), R"({"ok":true,"device_present":true})");

  const Json login = host.request({{"op", "login"}, {"pin", kPin}});
  ASSERT_EQ(login["ok"], true) << login.dump() << host.log();
  const Bytes pub = b64(login["public_key_raw_base64"]);
  ASSERT_EQ(pub.size(), 65u);
  const std::string chain = login["device_chain_pem"];
  EXPECT_EQ(chain.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  std::size_t certs = 0;
  // The search resumes one character past each hit, so every BEGIN marker counts once.
  for (std::size_t at = 0;
       (at = chain.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) {
    ++certs;
  }
  EXPECT_EQ(certs, 3u);
  EXPECT_EQ(login["bound_did"], "did:tevaro:a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_FALSE(b64(login["ask_cert_base64"]).empty());

  // A second login with the same PIN costs one get_info and returns the same.
  const unsigned long before = frames(sim_, serial_);
  EXPECT_EQ(host.request({{"op", "login"}, {"pin", kPin}}), login);
  EXPECT_EQ(frames(sim_, serial_) - before, 1u);

  // Starting from 0 means the first signature must already carry a sequence number of at least 1.
  std::uint32_t last_seq = 0;
  // A different digest each round shows that the evidence belongs to this request and is not a
  // repeat of an earlier one.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const Json r = host.request(sign_req("sign", i));
    ASSERT_EQ(r["ok"], true) << r.dump();
    const Bytes ev = b64(r["evidence_base64"]), sig = b64(r["signature_base64"]);
    EXPECT_TRUE(verifies(pub, ev, sig));
    EXPECT_EQ(Bytes(ev.begin() + 82, ev.begin() + 114), Bytes(32, i));  // payload hash
    EXPECT_GT(be32(ev, 26), last_seq);
    last_seq = be32(ev, 26);
    // Changing one bit of the evidence must break the signature, which also shows that verifies
    // can say no. Byte 40 lies outside the sequence number (26 to 29) and the payload hash (82 to
    // 113), so coverage reaches beyond those fields.
    Bytes flipped = ev;
    flipped[40] ^= 1;
    EXPECT_FALSE(verifies(pub, flipped, sig));
  }
  EXPECT_EQ(host.finish(), 0);
  const std::string log = host.log();
  EXPECT_EQ(log.find(kPin), std::string::npos);
  EXPECT_NE(log.find("[traffic] <- {'op': 'login', 'pin': '<redacted>'}"), std::string::npos);
  // The literal stands for two backslashes and an n, so the log is expected to show the PEM's line
  // break escaped and the chain cut to a summary.
  EXPECT_NE(log.find("chars, starts '-----BEGIN CERTIFICATE-----\\\\nMII"), std::string::npos)
      << log;
}

TEST_F(HostE2E, WrongPinThenDifferentPinDropsTheSession) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  EXPECT_EQ(host.request({{"op", "login"}, {"pin", "000000"}})["error"], "PIN_INVALID");
  // The number has the same digits as the right PIN, so only its type can be the reason for the
  // refusal. The login after it still succeeds.
  EXPECT_EQ(host.request({{"op", "login"}, {"pin", 246810}})["error"], "HSM_ERROR");  // not text
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
  ASSERT_EQ(host.request(sign_req("sign", 7))["ok"], true);
  // This login fails after a good one, and the two requests below show that it also ended the
  // earlier login, for both kinds of signature.
  EXPECT_EQ(host.request({{"op", "login"}, {"pin", "111111"}})["error"], "PIN_INVALID");
  EXPECT_EQ(host.request(sign_req("sign", 7))["error"], "PIN_REQUIRED");
  EXPECT_EQ(host.request(sign_req("sign_with_presence", 7))["error"], "PIN_REQUIRED");
}

TEST_F(HostE2E, LockedAfterEightWrongPins) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(host.request({{"op", "login"}, {"pin", "999999"}})["error"], "PIN_INVALID");
  }
  // The eighth refusal locks verification; the device then reports it in get_info.
  host.request({{"op", "login"}, {"pin", "999999"}});
  // The right PIN is sent on purpose: PIN_INVALID could not come from a mismatch here, so the
  // answer shows the lock itself.
  EXPECT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["error"], "UV_LOCKED");
}

// Two separate causes give the same error: first a device that was never provisioned, then one
// with a PIN but no key.
TEST_F(HostE2E, NotActivatedWithoutPinOrKey) {
  HostProcess host;
  EXPECT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["error"], "NOT_ACTIVATED");
  host.finish();
  provision_device(sim_.dir(), serial_, kPin, {.chain = false, .pin = true, .key = false});
  HostProcess again;
  EXPECT_EQ(again.request({{"op", "login"}, {"pin", kPin}})["error"], "NOT_ACTIVATED");
}

TEST_F(HostE2E, LoginWithoutChainOrDid) {
  provision_device(sim_.dir(), serial_, kPin,
                   {.chain = false, .pin = true, .key = true, .did = false});
  HostProcess host;
  const Json login = host.request({{"op", "login"}, {"pin", kPin}});
  ASSERT_EQ(login["ok"], true) << login.dump();
  // Missing items are left out of the reply altogether, not sent as empty strings, while the login
  // itself still succeeds.
  EXPECT_FALSE(login.contains("device_chain_pem"));
  EXPECT_FALSE(login.contains("bound_did"));
  EXPECT_TRUE(login.contains("ask_cert_base64"));
}

TEST_F(HostE2E, ExpiredSessionAndPresenceSignatureAreHealedSilently) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
  ASSERT_EQ(host.request(sign_req("sign", 1))["ok"], true);
  // 1,900,000 ms is 31 minutes 40 seconds. The sign below must succeed with no login request in
  // between.
  ctl("advance " + serial_ + " 1900000");  // past the 30-minute window
  EXPECT_EQ(host.request(sign_req("sign", 2))["ok"], true) << host.log();

  // A presence signature: press the button while the host waits for it.
  host.send(sign_req("sign_with_presence", 3));
  // Gives the request time to reach the device before the press. It was sent with send, not
  // request, because the test must act before the reply arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ctl("press " + serial_);
  const auto presence = host.reply(std::chrono::seconds(30));
  ASSERT_TRUE(presence.has_value());
  ASSERT_EQ((*presence)["ok"], true) << presence->dump();
  const Bytes ev = b64((*presence)["evidence_base64"]);
  // Only the low two bits are compared, so other bits in this byte may vary.
  EXPECT_EQ(ev[8] & 3, 1);  // presence shown directly
  // Its verification invalidated the silent session; the next sign heals it.
  EXPECT_EQ(host.request(sign_req("sign", 4))["ok"], true) << host.log();
}

TEST_F(HostE2E, UnplugBetweenRequestsGivesNoTokenThenAFreshProbe) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
  ctl("unplug " + serial_);
  EXPECT_EQ(host.request(sign_req("sign", 1))["error"], "NO_TOKEN_FOUND");
  EXPECT_EQ(host.request({{"op", "probe"}})["device_present"], false);
  EXPECT_NE(host.log().find("[probe] open failed: "), std::string::npos);
  ctl("replug " + serial_);
  EXPECT_EQ(host.request({{"op", "probe"}})["device_present"], true);
  // Plugging the device back in restores the probe but not the login, which ended with the failed
  // sign above.
  EXPECT_EQ(host.request(sign_req("sign", 1))["error"], "PIN_REQUIRED");
}

// The host lets an idle device go and keeps its login. The next silent sign
// reuses it only while the device still knows the signing session: a device
// that was unplugged meanwhile lost it with its power, and one whose window
// ran out cannot be told apart from that. Either way the cached PIN is not
// sent again: the sign costs get_info and the refused signature, and then a
// login is needed.
TEST_F(HostE2E, AfterAnIdleReleaseOnlyAKeptSessionKeepsThePin) {
  provision_device(sim_.dir(), serial_, kPin);
  struct Case {
    const char *what;
    std::vector<std::string> meanwhile;
    bool signs;
  };
  const Case cases[] = {
      {"nothing", {}, true},
      {"unplugged and plugged in again", {"unplug ", "replug "}, false},
      {"the session's window ran out", {"advance "}, false},
  };
  // The device is provisioned once, but every case starts its own host process and logs in again,
  // so no case inherits a cached PIN.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host;
    const Json login = host.request({{"op", "login"}, {"pin", kPin}});
    ASSERT_EQ(login["ok"], true) << login.dump();
    ASSERT_EQ(host.request(sign_req("sign", 1))["ok"], true);
    // The extra half second puts the next request clearly after the host's release time.
    std::this_thread::sleep_for(hexra::host::kReleaseAfter + std::chrono::milliseconds(500));
    for (const std::string &command : c.meanwhile) {
      // The commands end in a space so the serial can follow directly, and only "advance " takes a
      // number after it.
      ctl(command + serial_ + (command == "advance " ? " 1900000" : ""));
    }
    // Read after the commands above, so the difference covers the sign request alone.
    const unsigned long before = frames(sim_, serial_);
    const Json r = host.request(sign_req("sign", 2));
    EXPECT_EQ(frames(sim_, serial_) - before, 2u) << "get_info and one signature";
    const bool forgotten = host.log().find(
                               "[sign] the signing session is gone after the device "
                               "was released: PIN forgotten") != std::string::npos;
    if (c.signs) {
      ASSERT_EQ(r["ok"], true) << r.dump() << host.log();
      EXPECT_TRUE(verifies(b64(login["public_key_raw_base64"]), b64(r["evidence_base64"]),
                           b64(r["signature_base64"])));
      EXPECT_FALSE(forgotten);
    } else {
      // The first sign reports the lost session as NO_TOKEN_FOUND. Only the following one says
      // PIN_REQUIRED, because by then the PIN has been dropped.
      EXPECT_EQ(r["error"], "NO_TOKEN_FOUND") << r.dump();
      EXPECT_TRUE(forgotten) << host.log();
      EXPECT_EQ(host.request(sign_req("sign", 3))["error"], "PIN_REQUIRED");
      ASSERT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
      EXPECT_EQ(host.request(sign_req("sign", 3))["ok"], true) << host.log();
    }
    EXPECT_EQ(host.finish(), 0);
  }
}

TEST_F(HostE2E, HardSigningFailureIsLoggedAndClosesTheDevice) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
  ctl("fail-after " + serial_ +
      " 1 1 0x42");  // get_info passes, the signing command fails in transport
  EXPECT_EQ(host.request(sign_req("sign", 1))["error"], "HSM_SIGN_FAILED");
  // The status is None because the command failed in transport, so there is no device status to
  // log. A refusal by the device logs its number instead, as the next test checks.
  EXPECT_NE(host.log().find("[sign] hard failure, tolk_st=None: "), std::string::npos)
      << host.log();
  EXPECT_EQ(host.request(sign_req("sign", 1))["error"], "PIN_REQUIRED");
}

TEST_F(HostE2E, DeviceRefusalOfSilentSigningIsAHardFailure) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
  ctl("refuse-after " + serial_ + " 1 7");  // ASK_DISABLED for the signing command
  EXPECT_EQ(host.request(sign_req("sign", 1))["error"], "HSM_SIGN_FAILED");
  EXPECT_NE(
      host.log().find("[sign] hard failure, tolk_st=0x7: ask_sign_session: tolk ASK_DISABLED"),
      std::string::npos)
      << host.log();
}

TEST_F(HostE2E, FailedReopenAsksForThePinAgain) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
  ctl("advance " + serial_ + " 1900000");
  // get_info passes, the session is refused as expired, the reopen's first command fails.
  ctl("fail-after " + serial_ + " 2 1 0x42");
  EXPECT_EQ(host.request(sign_req("sign", 1))["error"], "PIN_REQUIRED");
  EXPECT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
  EXPECT_EQ(host.request(sign_req("sign", 1))["ok"], true);
}

TEST_F(HostE2E, ChainSlotWithBytesAfterItsCertificateFailsTheLogin) {
  provision_device(sim_.dir(), serial_, kPin);
  // A device whose stored device certificate is followed by two stray bytes.
  ASSERT_EQ(sim_.stop(), 0);
  const std::string state = sim_.dir() + "/state/serial-" + serial_ + "/tolk.state";
  std::string text;
  {
    std::ifstream in(state);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The leading newline ties the match to the start of a line. The search for the line's end
  // starts at line + 1 to skip that newline, so "cert2=30ab" would become "cert2=30ab00ff".
  const std::size_t line = text.find("\ncert2=");
  ASSERT_NE(line, std::string::npos) << text;
  text.insert(text.find('\n', line + 1), "00ff");
  // The temporary stream closes at the end of this statement, so the edited state is on disk
  // before the simulator restarts and loads it.
  std::ofstream(state, std::ios::trunc) << text;
  sim_.restart();

  HostProcess host;
  EXPECT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["error"], "HSM_ERROR");
  EXPECT_NE(host.log().find("not a valid X.509 certificate"), std::string::npos) << host.log();
  // Nothing was stored: signing still asks for a login.
  EXPECT_EQ(host.request(sign_req("sign", 1))["error"], "PIN_REQUIRED");
}

class HostE2EShortButton : public HostE2E {
 protected:
  // A wait of 1.5 seconds lets the test reach the button timeout quickly.
  HostE2EShortButton() : HostE2E({"--button-timeout-ms", "1500"}) {}
};

TEST_F(HostE2EShortButton, PresenceTimeoutKeepsTheSilentSession) {
  provision_device(sim_.dir(), serial_, kPin);
  HostProcess host;
  ASSERT_EQ(host.request({{"op", "login"}, {"pin", kPin}})["ok"], true);
  // Nobody presses the button, so the device's own timeout ends the request. The silent sign after
  // it needs no new login.
  EXPECT_EQ(host.request(sign_req("sign_with_presence", 9))["error"], "USER_ACTION_TIMEOUT");
  EXPECT_EQ(host.request(sign_req("sign", 9))["ok"], true) << host.log();
}

}  // namespace
}  // namespace hexra::test
