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

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build signs several times slower; a quarter of the
// signatures keeps it within minutes.
constexpr long kSigns = 5'000;
#else
constexpr long kSigns = 20'000;
#endif
constexpr long kPerSession = 50;  // signatures in one session
constexpr long kWarmUp = 500;     // ten sessions before the first sample
// Growth allowed from the first sample to the later ones.
constexpr long kRssBoundKib = 1024;

Bytes digest_for(long i) {
  Bytes d(32, 0xA5);
  for (int b = 0; b < 8; ++b) d[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  return d;
}

class LongModuleSigning : public ModuleDay {
 protected:
  // One session's life: open, log in, find the key by its label, sign the
  // digests of [from, to), close. Signatures go to sigs[i]; false after the
  // first failure (reported).
  bool session_batch(long from, long to, std::vector<Bytes> &sigs) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (CK_RV rv = p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s); rv != CKR_OK) {
      ADD_FAILURE() << "C_OpenSession before " << from << ": rv " << rv;
      return false;
    }
    bool ok = login(s, CKU_USER, kUserPin) == CKR_OK;
    EXPECT_TRUE(ok) << "C_Login before " << from;
    Template wanted;
    wanted.ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "long");
    const std::vector<CK_OBJECT_HANDLE> keys = ok ? find(s, wanted) : std::vector<CK_OBJECT_HANDLE>{};
    ok = ok && keys.size() == 1;
    EXPECT_TRUE(ok) << "the key before " << from;
    for (long i = from; ok && i < to; ++i) {
      CK_RV rv = CKR_OK;
      sigs[static_cast<std::size_t>(i)] = sign(s, CKM_ECDSA, keys.front(), digest_for(i), rv);
      ok = rv == CKR_OK;
      EXPECT_EQ(rv, CKR_OK) << "C_Sign " << i;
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

  std::vector<Bytes> warm(kWarmUp), sigs(kSigns);
  for (long i = 0; i < kWarmUp; i += kPerSession) ASSERT_TRUE(session_batch(i, i + kPerSession, warm));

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
  EXPECT_LT(usage.growth_kib(), kRssBoundKib);

  long failures = 0;
  for (long i = 0; i < kSigns; ++i) {
    if (!openssl_verifies(point, digest_for(i), sigs[static_cast<std::size_t>(i)]) && ++failures <= 5) {
      ADD_FAILURE() << "signature " << i << " does not verify";
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace hexra::day
