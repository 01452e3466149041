// The PKCS#11 module under device faults at every step of an ECDSA signature
// (C_SignInit and C_Sign): one module instance, one logged-in session and one
// key serve every case.
#include <string>

#include "fault_table.h"
#include "module_day.h"

namespace hexra::faults {
namespace {

using day::Bytes;

// Outcomes are compared as text, so operation() builds its allowed outcomes here too:
// CKR_DEVICE_ERROR, which is 0x30, from C_Sign reads "C_Sign rv 0x30".
std::string rv_text(const char *call, CK_RV rv) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(rv));
  return std::string(call) + " rv " + hex;
}

class P11Faults : public day::ModuleDay {
 protected:
  P11Faults() : table_(sim_, a_) {}
  void SetUp() override {
    // Login and key generation run with the read waits uncapped. The cap goes on last, once the
    // session, key and point that the runs share exist.
    uncap_read_waits();
    ASSERT_EQ(initialize(a_), CKR_OK);
    session_ = user_session("faults");
    key_ = ec_pair(session_, "faults");
    point_ = point(session_, key_.pub);
    ASSERT_FALSE(point_.empty());
    cap_read_waits();
  }
  void TearDown() override { p11_->C_Finalize(nullptr); }

  Operation operation() {
    Operation o;
    o.name = "pkcs11 C_Sign";
    o.run = [this] {
      const Bytes digest = day::sha256(day::bytes("fault table"));
      CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
      if (const CK_RV rv = p11_->C_SignInit(session_, &mech, key_.priv); rv != CKR_OK) {
        return Outcome{false, rv_text("C_SignInit", rv)};
      }
      // Room for r and s of 32 bytes each. len goes in as the size of the buffer and comes back as
      // the number of bytes written.
      Bytes sig(64);
      CK_ULONG len = sig.size();
      if (const CK_RV rv = p11_->C_Sign(session_, day::in(digest), digest.size(), sig.data(), &len);
          rv != CKR_OK) {
        return Outcome{false, rv_text("C_Sign", rv)};
      }
      sig.resize(len);
      // CKR_OK alone does not pass: the signature must verify under the point read in SetUp, and
      // "wrong signature" is not an allowed outcome.
      if (!day::openssl_verifies(point_, digest, sig)) return Outcome{false, "wrong signature"};
      return Outcome{true, "ok"};
    };
    o.allowed = [](const Outcome &outcome, const Fault &) {
      return outcome.what == rv_text("C_SignInit", CKR_DEVICE_ERROR) ||
             outcome.what == rv_text("C_Sign", CKR_DEVICE_ERROR);
    };
    return o;
  }

  FaultTable table_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  day::KeyPair key_;
  Bytes point_;
};

TEST_F(P11Faults, UnpluggedOrAnsweredWithNoiseAtEveryStep) {
  const Operation op = operation();
  const Footprint clean = table_.measure(op);
  // The run without faults must take exactly two frames, or the test stops before any fault is
  // tried.
  ASSERT_EQ(clean.frames, 2u);
  table_.run_all(op, clean, table_.quick_faults(clean));
}

// An empty subclass gives the slow cases a suite name of their own, which a gtest filter can
// select or leave out.
class SlowP11Faults : public P11Faults {};

TEST_F(SlowP11Faults, RepliesCutShortOrHeldPastTheReadTimeout) {
  const Operation op = operation();
  const Footprint clean = table_.measure(op);
  table_.run_all(op, clean, table_.slow_faults(clean));
}

}  // namespace
}  // namespace hexra::faults
