// Eight threads signing at once through one module initialised for OS
// locking: each its own session, every call CKR_OK, every signature good.
// Half of them ask for the length first (the two-call pattern), so outputs
// held for one session must survive the others' calls in between.
#include <cstdio>
#include <mutex>
#include <thread>

#include "module_day.h"

namespace hexra::day {
namespace {

class ModuleThreads : public ModuleDay {
 protected:
  // C_Sign with no buffer for the length, then with a buffer of that length.
  Bytes sign_asking_length(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Bytes &digest,
                           CK_RV &rv) {
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    if ((rv = p11_->C_SignInit(s, &mech, key)) != CKR_OK) return {};
    CK_ULONG len = 0;
    CK_BYTE_PTR data = in(digest);
    if ((rv = p11_->C_Sign(s, data, ulen(digest), nullptr, &len)) != CKR_OK) return {};
    std::this_thread::yield();  // let the other threads' calls come in between
    Bytes sig(len);
    rv = p11_->C_Sign(s, data, ulen(digest), sig.data(), &len);
    sig.resize(rv == CKR_OK ? len : 0);
    return sig;
  }
};

TEST_F(ModuleThreads, EightThreadsSignAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kSignatures = 25;
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(initialize(a_, &args), CKR_OK);
  const CK_SESSION_HANDLE s = user_session("threads");
  const KeyPair ec = ec_pair(s, "shared");
  const Bytes point = this->point(s, ec.pub);
  ASSERT_EQ(point.size(), 65u);

  struct Signed {
    Bytes digest;
    Bytes sig;
  };
  std::mutex m;
  std::vector<std::string> failures;
  std::vector<Signed> done;
  auto fail = [&](int t, const char *what, CK_RV rv) {
    char line[64];
    std::snprintf(line, sizeof line, "thread %d %s: rv 0x%lx", t, what, rv);
    std::lock_guard<std::mutex> hold(m);
    failures.emplace_back(line);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE own = CK_INVALID_HANDLE;
      if (CK_RV rv = p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own);
          rv != CKR_OK) {
        return fail(t, "open", rv);
      }
      for (int i = 0; i < kSignatures; ++i) {
        const Bytes digest =
            sha256(bytes("thread " + std::to_string(t) + " #" + std::to_string(i)));
        CK_RV rv = CKR_OK;
        Bytes sig = t % 2 == 0 ? sign(own, CKM_ECDSA, ec.priv, digest, rv)
                               : sign_asking_length(own, ec.priv, digest, rv);
        if (rv != CKR_OK) {
          fail(t, "sign", rv);
          continue;
        }
        std::lock_guard<std::mutex> hold(m);
        done.push_back({digest, std::move(sig)});
      }
      if (CK_RV rv = p11_->C_CloseSession(own); rv != CKR_OK) fail(t, "close", rv);
    });
  }
  for (std::thread &th : threads) th.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  ASSERT_EQ(done.size(), std::size_t{kThreads * kSignatures});
  int good = 0;
  for (const Signed &d : done) good += openssl_verifies(point, d.digest, d.sig) ? 1 : 0;
  EXPECT_EQ(good, kThreads * kSignatures);
}

}  // namespace
}  // namespace hexra::day
