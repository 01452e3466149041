// The PKCS#11 module over a long run in one application process: sessions
// opened, logged in, used for a batch of signatures and closed again, over
// and over. The process's resident memory and open descriptors must stay
// flat and every signature must verify; in the sanitizer build
// LeakSanitizer checks the process at its exit.
#include <chrono>
#include <cstdio>

#include "module_day.h"
#include "proc_usage.h"

namespace hexra::day {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kSigns = 20'000;
constexpr long kPerSession = 50;  // signatures in one session
constexpr long kWarmUp = 500;     // ten sessions before the first sample
// Growth allowed from the first sample to the later ones: of resident
// memory, and in the sanitizer build of the live heap (see usage_of).
constexpr long kGrowthBoundKib = 1024;

Bytes digest_for(long i) {
  Bytes d(32, 0xA5);
  for (int b = 0; b < 8; ++b) {
    d[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  }
  return d;
}

class LongModuleSigning : public ModuleDay {
 protected:
  // One session's life: open, log in, find the key by its label, sign the
  // digests of [from, to), close. Signature i goes to the 64 bytes at
  // sigs[64 i], a buffer filled before the run so that this process's own
  // memory does not grow with the signatures it keeps; false after the first
  // failure (reported).
  bool session_batch(long from, long to, Bytes &sigs) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (CK_RV rv = p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s); rv != CKR_OK) {
      ADD_FAILURE() << "C_OpenSession before " << from << ": rv " << rv;
      return false;
    }
    bool ok = login(s, CKU_USER, kUserPin) == CKR_OK;
    EXPECT_TRUE(ok) << "C_Login before " << from;
    Template wanted;
    wanted.ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "long");
    const std::vector<CK_OBJECT_HANDLE> keys =
        ok ? find(s, wanted) : std::vector<CK_OBJECT_HANDLE>{};
    ok = ok && keys.size() == 1;
    EXPECT_TRUE(ok) << "the key before " << from;
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    for (long i = from; ok && i < to; ++i) {
      const Bytes digest = digest_for(i);
      CK_ULONG len = 64;
      CK_RV rv = p11_->C_SignInit(s, &mech, keys.front());
      if (rv == CKR_OK) {
        rv = p11_->C_Sign(s, in(digest), digest.size(), sigs.data() + 64 * i, &len);
      }
      ok = rv == CKR_OK && len == 64;
      EXPECT_TRUE(ok) << "C_Sign " << i << ": rv " << rv << ", " << len << " bytes";
    }
    EXPECT_EQ(p11_->C_CloseSession(s), CKR_OK);
    return ok;
  }
};

TEST_F(LongModuleSigning, StaysFlatOverManySessionsAndSignatures) {
  ASSERT_EQ(initialize(a_), CKR_OK);
  const CK_SESSION_HANDLE setup = user_session("long");
  const KeyPair pair = ec_pair(setup, "long");
  const Bytes point = this->point(setup, pair.pub);
  ASSERT_EQ(point.size(), 65u);
  ASSERT_EQ(p11_->C_CloseSession(setup), CKR_OK);

  Bytes warm(64 * kWarmUp), sigs(64 * kSigns);
  for (long i = 0; i < kWarmUp; i += kPerSession) {
    ASSERT_TRUE(session_batch(i, i + kPerSession, warm));
  }

  hexra::test::RunUsage usage;
  usage.count = kSigns;
  usage.start = hexra::test::usage_of(0);
  const auto t0 = Clock::now();
  for (long i = 0; i < kSigns; i += kPerSession) {
    if (i == kSigns / 2) usage.middle = hexra::test::usage_of(0);
    ASSERT_TRUE(session_batch(i, i + kPerSession, sigs));
  }
  usage.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  usage.end = hexra::test::usage_of(0);
  usage.print("PKCS#11 module");

  EXPECT_EQ(usage.middle.fds, usage.start.fds);
  EXPECT_EQ(usage.end.fds, usage.start.fds);
  EXPECT_LT(usage.growth_kib(), kGrowthBoundKib);

  long failures = 0;
  for (long i = 0; i < kSigns; ++i) {
    const Bytes sig(sigs.begin() + 64 * i, sigs.begin() + 64 * (i + 1));
    if (!openssl_verifies(point, digest_for(i), sig) && ++failures <= 5) {
      ADD_FAILURE() << "signature " << i << " does not verify";
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace hexra::day
