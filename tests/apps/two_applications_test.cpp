// Two applications on one simulated HSM through the PKCS#11 module: A (a
// p11_sign_worker process) logs in and signs without pause; this test
// process is B and never gave the PIN. The token keeps one login for both,
// yet B gets nothing of A's: not A's session handles (refused without a
// request, counted in the simulated hidapi's tally of this process), not a
// private object, not A's login state. With a wrong PIN it still gets
// nothing; with the right one it signs, and checking that PIN leaves A's
// login, handles and an operation A keeps open on the device as they were.
// A's signatures before, during and after all of it verify (the worker
// checks each with OpenSSL and exits 1 at the first that does not).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "key_value.h"
#include "p256_key.h"
#include "sim_fixture.h"

namespace hexra::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string kWorker = HEXRA_BUILD_DIR "/tests/apps/p11_sign_worker";
const std::string kModule = HEXRA_BUILD_DIR "/hexra/src/libhexra.so";
const std::string kPin = "123456";

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CK_UTF8CHAR_PTR utf8(const std::string &s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(s.data()));
}

// Application A: a worker holding its login and signing until its standard
// input ends, its lines read as they come.
class SigningApplication {
 public:
  SigningApplication(const EnvAdditions &env, const std::string &err_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn_process({kWorker, kModule, "hold", "k1", "2"}, env, in[0], out[1], err);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string line;
      char c = 0;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard<std::mutex> hold(lock_);
        unsigned long n = 0;
        if (std::sscanf(line.c_str(), "signed %lu", &n) == 1) signed_ = n;
        if (line.rfind("session=", 0) == 0) {
          session_ = field(line, "session");
          key_ = field(line, "key");
        }
        lines_ += line + "\n";
        line.clear();
      }
      ::close(fd);
    });
  }
  ~SigningApplication() {
    if (input_ >= 0) finish();
  }

  // Waits until A signed `n` times in all; false after 30 s.
  bool wait_signed(unsigned long n) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (signed_count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A line for A (p11_sign_worker's "split" and "join").
  void command(const std::string &line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits until A printed `line`; false after 30 s.
  bool wait_line(const std::string &line) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      if (lines().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  unsigned long signed_count() {
    std::lock_guard<std::mutex> hold(lock_);
    return signed_;
  }
  CK_SESSION_HANDLE session() {
    std::lock_guard<std::mutex> hold(lock_);
    return session_;
  }
  CK_OBJECT_HANDLE key() {
    std::lock_guard<std::mutex> hold(lock_);
    return key_;
  }
  std::string lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

  // Ends A's input; A stops, closes its session and exits (0: every call
  // succeeded and every signature verified).
  int finish() {
    ::close(input_);
    input_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    return exit_code_of(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex lock_;
  unsigned long signed_ = 0;
  CK_SESSION_HANDLE session_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
  std::string lines_;
};

class TwoApplications : public ::testing::Test {
 protected:
  TwoApplications() : serial_(unique_serial("TA")), sim_({"--serial", serial_}) {}

  void SetUp() override {
    const ProcessResult made = run_process({kWorker, kModule, "setup", "k1"}, env_);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    tally_ = sim_.dir() + "/tally";
    ::setenv("HEXRA_SIM_TALLY", tally_.c_str(), 1);
    ::setenv("HEXRA_SERIAL", serial_.c_str(), 1);
    ASSERT_EQ(C_GetFunctionList(&p11_), CKR_OK);
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    ::unsetenv("HEXRA_SIM_TALLY");
    ::unsetenv("HEXRA_SERIAL");
    ::unlink(("/tmp/hexra-" + serial_ + ".lock").c_str());
  }

  // Request frames this process sent so far (its simulated hidapi's tally).
  std::uint64_t frames_sent() const {
    std::istringstream lines(read_text(tally_));
    std::uint64_t frames = 0;
    const std::string pid = std::to_string(::getpid());
    for (std::string line; std::getline(lines, line);) {
      if (field(line, "pid") == std::stoull(pid)) frames += field(line, "frames");
    }
    return frames;
  }

  CK_SESSION_HANDLE open(CK_FLAGS flags) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_OpenSession(0, flags, nullptr, nullptr, &s), CKR_OK);
    return s;
  }

  CK_STATE state_of(CK_SESSION_HANDLE s) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
  }

  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl) {
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(p11_->C_FindObjectsInit(s, tmpl.data(), tmpl.size()), CKR_OK);
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    do {
      EXPECT_EQ(p11_->C_FindObjects(s, batch, 16, &n), CKR_OK);
      found.insert(found.end(), batch, batch + n);
    } while (n != 0);
    EXPECT_EQ(p11_->C_FindObjectsFinal(s), CKR_OK);
    return found;
  }

  // What a process without its own login must not reach, checked from
  // session `s`: every search comes back without a private object, and A's
  // private key can be neither used nor read.
  void expect_nothing_private(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE a_key) {
    CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    EXPECT_TRUE(find(s, {{CKA_CLASS, &priv_class, sizeof priv_class}}).empty());
    EXPECT_TRUE(find(s, {{CKA_PRIVATE, &yes, sizeof yes}}).empty());
    const std::vector<CK_OBJECT_HANDLE> all = find(s, {});
    EXPECT_FALSE(all.empty()) << "the public key is found";
    for (CK_OBJECT_HANDLE h : all) {
      CK_BBOOL is_private = CK_TRUE;
      CK_ATTRIBUTE a{CKA_PRIVATE, &is_private, sizeof is_private};
      EXPECT_EQ(p11_->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
      EXPECT_EQ(is_private, CK_FALSE) << "object " << h;
    }
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    EXPECT_EQ(p11_->C_SignInit(s, &mech, a_key), CKR_USER_NOT_LOGGED_IN);
    Bytes label(64);
    CK_ATTRIBUTE a{CKA_LABEL, label.data(), label.size()};
    EXPECT_EQ(p11_->C_GetAttributeValue(s, a_key, &a, 1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11_->C_DestroyObject(s, a_key), CKR_USER_NOT_LOGGED_IN);
  }

  const std::string serial_;
  Simulator sim_;
  const EnvAdditions env_{
      {"HEXRA_SERIAL", serial_}, {"HEXRA_P11_PIN", kPin}, {"HEXRA_P11_SO_PIN", "12345678"}};
  std::string tally_;
  CK_FUNCTION_LIST *p11_ = nullptr;
};

bool verifies(const Bytes &point, const Bytes &digest, const Bytes &rs) {
  return verifies_raw_digest(p256_public_key(point).get(), digest, rs);
}

TEST_F(TwoApplications, NothingOfOneApplicationsLoginReachesTheOther) {
  SigningApplication a(env_, sim_.dir() + "/a.err");
  ASSERT_TRUE(a.wait_signed(3)) << "A never signed: " << a.lines()
                                << read_text(sim_.dir() + "/a.err");
  // A signs between B's steps too (the device lock lets the waiting process
  // in only every 50 ms, so B waits for it).
  auto a_signs_on = [&] {
    EXPECT_TRUE(a.wait_signed(a.signed_count() + 1))
        << "A stopped signing: " << read_text(sim_.dir() + "/a.err");
  };
  const CK_SESSION_HANDLE a_session = a.session();
  const CK_OBJECT_HANDLE a_key = a.key();
  ASSERT_NE(a_session, 0u);

  {  // A's session handle: invalid here, and nothing goes to the device.
    SCOPED_TRACE("A's session handle");
    const std::uint64_t before = frames_sent();
    CK_SESSION_INFO info{};
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    Bytes out(64);
    CK_ULONG n = out.size();
    EXPECT_EQ(p11_->C_GetSessionInfo(a_session, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_SignInit(a_session, &mech, a_key), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_Sign(a_session, out.data(), 32, out.data(), &n), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_Logout(a_session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_CloseSession(a_session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(frames_sent(), before) << "a request was sent";
  }
  a_signs_on();

  // B's own sessions: the public states, although the token is logged in.
  const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE rw = open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(state_of(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(state_of(rw), CKS_RW_PUBLIC_SESSION);
  {
    SCOPED_TRACE("never logged in");
    expect_nothing_private(ro, a_key);
  }
  a_signs_on();
  // A opens a two-part signature; it stays open on the device through B's
  // logins (the right PIN is checked while A's login holds) and ends after.
  a.command("split");
  ASSERT_TRUE(a.wait_line("split-open")) << a.lines() << read_text(sim_.dir() + "/a.err");
  {
    SCOPED_TRACE("a wrong PIN");
    const std::string wrong = "654321";
    EXPECT_EQ(p11_->C_Login(ro, CKU_USER, utf8(wrong), wrong.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(state_of(ro), CKS_RO_PUBLIC_SESSION);
    expect_nothing_private(ro, a_key);
  }
  a_signs_on();
  const unsigned long during = a.signed_count();

  // The right PIN: B signs with the token's key, and OpenSSL verifies it.
  ASSERT_EQ(p11_->C_Login(ro, CKU_USER, utf8(kPin), kPin.size()), CKR_OK);
  EXPECT_EQ(state_of(ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(p11_->C_Login(ro, CKU_USER, utf8(kPin), kPin.size()), CKR_USER_ALREADY_LOGGED_IN);
  CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY;
  const auto keys = find(ro, {{CKA_CLASS, &priv_class, sizeof priv_class}});
  ASSERT_EQ(keys.size(), 1u);
  const auto pubs = find(ro, {{CKA_CLASS, &pub_class, sizeof pub_class}});
  ASSERT_EQ(pubs.size(), 1u);
  Bytes point(80);
  CK_ATTRIBUTE a_point{CKA_EC_POINT, point.data(), point.size()};
  ASSERT_EQ(p11_->C_GetAttributeValue(ro, pubs[0], &a_point, 1), CKR_OK);
  ASSERT_EQ(a_point.ulValueLen, 67u);
  const Bytes raw(point.begin() + 2, point.begin() + 67);
  const Bytes digest(32, 0x5A);
  Bytes rs(64);
  CK_ULONG len = rs.size();
  CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
  ASSERT_EQ(p11_->C_SignInit(ro, &mech, keys[0]), CKR_OK);
  ASSERT_EQ(p11_->C_Sign(ro, const_cast<CK_BYTE *>(digest.data()), digest.size(), rs.data(), &len),
            CKR_OK);
  EXPECT_TRUE(verifies(raw, digest, rs));
  a_signs_on();
  a.command("join");
  EXPECT_TRUE(a.wait_line("split-done")) << a.lines() << read_text(sim_.dir() + "/a.err");

  // B logs out and closes everything: A signs on.
  EXPECT_EQ(p11_->C_Logout(ro), CKR_OK);
  EXPECT_EQ(state_of(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(p11_->C_CloseAllSessions(0), CKR_OK);
  EXPECT_EQ(p11_->C_GetSessionInfo(rw, nullptr), CKR_SESSION_HANDLE_INVALID);
  const unsigned long after = a.signed_count();
  EXPECT_TRUE(a.wait_signed(after + 3))
      << "A stopped signing: " << read_text(sim_.dir() + "/a.err");
  EXPECT_EQ(a.finish(), 0) << read_text(sim_.dir() + "/a.err");

  // A closed its last session, the token's last: the token's login ended
  // with it, so B's login now takes one request, with no PIN check after it.
  const CK_SESSION_HANDLE again = open(CKF_SERIAL_SESSION);
  const std::uint64_t before_login = frames_sent();
  EXPECT_EQ(p11_->C_Login(again, CKU_USER, utf8(kPin), kPin.size()), CKR_OK);
  EXPECT_EQ(frames_sent() - before_login, 1u);
  EXPECT_EQ(p11_->C_CloseSession(again), CKR_OK);
  std::printf("A signed %lu times in all: %lu before B logged in, %lu before B closed all\n",
              a.signed_count(), during, after);
}

}  // namespace
}  // namespace hexra::test
