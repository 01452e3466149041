// The signing host's operations under device faults at every step: the real
// host process over native messaging, the simulator's device provisioned for
// it. One host process and one device serve every case of an operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "base64.h"
#include "fault_table.h"
#include "host_process.h"
#include "provision.h"

namespace hexra::faults {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char *kPin = "246810";
const Json kLogin = {{"op", "login"}, {"pin", kPin}};

Json sign_request(const char *op) {
  return Json{{"op", op},
              {"digest_sha256_base64", host::base64_encode(std::vector<std::uint8_t>(32, 0x5A))}};
}

class HostFaults : public ::testing::Test {
 protected:
  HostFaults()
      : serial_(test::unique_serial("HF")), sim_({"--serial", serial_}), table_(sim_, serial_) {}

  void SetUp() override {
    uncap_read_waits();
    test::provision_device(sim_.dir(), serial_, kPin);
    cap_read_waits();
    host_.emplace();
  }
  void TearDown() override {
    if (HasFailure() && host_) std::printf("host log:\n%s\n", host_->log().c_str());
  }

  // One request; a missing reply (a hang or a dead host) is an outcome too.
  Outcome request(const Json &req) {
    host_->send(req);
    const std::optional<Json> reply = host_->reply(std::chrono::seconds(20));
    if (!reply) return {false, "no reply"};
    if (reply->value("ok", false)) {
      const bool whole = req["op"] != "login" || reply->contains("device_chain_pem");
      return {true, whole ? "ok" : "ok without chain"};
    }
    return {false, reply->value("error", "?")};
  }

  Outcome login() { return request(kLogin); }
  void logged_in() { ASSERT_TRUE(login().ok); }
  void press() { sim_.ctl("press " + serial_); }

  Operation operation(const std::string &op, std::set<std::string> codes) {
    Operation o;
    o.name = op;
    o.allowed = [codes](const Outcome &outcome, const Fault &) {
      // A login whose chain slots could not be read succeeds without the chain.
      return outcome.what == "ok without chain" || codes.count(outcome.what) > 0;
    };
    if (op == "login") {
      // Each case starts as a host that has not signed in yet; it then tries
      // again in the same process.
      o.prepare = [this] { host_.emplace(); };
      o.run = [this] { return login(); };
      return o;
    }
    o.run = [this, op] { return request(sign_request(op.c_str())); };
    if (op == "sign") {
      o.prepare = [this] { logged_in(); };
      o.recover = [this](const Fault &) { logged_in(); };
    } else {
      // A press waits on the device for the presence signature.
      o.prepare = [this] {
        logged_in();
        press();
      };
      o.recover = [this](const Fault &) {
        logged_in();
        press();
      };
    }
    return o;
  }

  std::string serial_;
  test::Simulator sim_;
  FaultTable table_;
  std::optional<test::HostProcess> host_;
};

const std::set<std::string> kLoginCodes = {"HSM_ERROR", "HSM_LOGIN_FAILED"};
const std::set<std::string> kSignCodes = {"NO_TOKEN_FOUND", "HSM_SIGN_FAILED"};
const std::set<std::string> kPresenceCodes = {"NO_TOKEN_FOUND", "PIN_INVALID", "HSM_SIGN_FAILED"};

struct Case {
  const char *op;
  const std::set<std::string> *codes;
};
const Case kCases[] = {
    {"login", &kLoginCodes}, {"sign", &kSignCodes}, {"sign_with_presence", &kPresenceCodes}};

TEST_F(HostFaults, UnpluggedOrAnsweredWithNoiseAtEveryStep) {
  for (const Case &c : kCases) {
    const Operation op = operation(c.op, *c.codes);
    const Footprint clean = table_.measure(op);
    ASSERT_GT(clean.frames, 0u) << c.op;
    table_.run_all(op, clean, table_.quick_faults(clean));
  }
}

// Cases that wait out the read timeout.
class SlowHostFaults : public HostFaults {};

TEST_F(SlowHostFaults, RepliesCutShortOrHeldPastTheReadTimeout) {
  for (const Case &c : kCases) {
    const Operation op = operation(c.op, *c.codes);
    const Footprint clean = table_.measure(op);
    ASSERT_GT(clean.frames, 0u) << c.op;
    table_.run_all(op, clean, table_.slow_faults(clean));
  }
}

}  // namespace
}  // namespace hexra::faults
