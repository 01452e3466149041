// One application process signing through the PKCS#11 module, for the test of
// several processes at once (concurrent_signing_test.cpp).
//
//   p11_sign_worker MODULE setup LABEL     initialise the token "demo", set the
//                                          user PIN, make an EC P-256 key pair
//   p11_sign_worker MODULE sign LABEL SECONDS [PAUSE_MS]
//                                          log in, sign random digests with
//                                          CKM_ECDSA for SECONDS, verify each;
//                                          rest PAUSE_MS between signatures
//   p11_sign_worker MODULE hold LABEL [PAUSE_MS]
//                                          as sign, until standard input
//                                          ends: prints "session=S key=K"
//                                          (its session and the private key)
//                                          first, "signed N" after each
//                                          signature; the input lines "split"
//                                          and "join" begin and end a
//                                          two-part signature (SplitSignature)
//   p11_sign_worker MODULE disturb         open a session, log in as the user,
//                                          log out, C_CloseAllSessions on the
//                                          slot: what another application does
//                                          to a device some process keeps
//                                          logged in
//
// PINs come from HEXRA_P11_PIN and HEXRA_P11_SO_PIN. `sign` prints
// "signatures=N seconds=S per_second=R longest_wait_ms=W first_ms=F last_ms=L"
// (W: the longest time one signature took, the wait for the device lock
// included; F and L: wall clock of the first and the last signature,
// milliseconds since the epoch)
// and exits 0 only when every call succeeded and every signature verified;
// otherwise it names the failure on standard error and exits 1. `disturb`
// exits 0 only when each of its calls returned CKR_OK.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module_loader.h"
#include "p256_key.h"

namespace {

using hexra::p11::check;
using hexra::p11::LoadedModule;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string env_pin(const char *name) {
  const char *v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

CK_SLOT_ID first_slot(CK_FUNCTION_LIST *fn) {
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  check("C_GetSlotList", fn->C_GetSlotList(CK_FALSE, &slot, &n));
  if (n == 0) throw std::runtime_error("no slot");
  return slot;
}

// Every process logs in itself: another process's login is not its own.
void login(CK_FUNCTION_LIST *fn, CK_SESSION_HANDLE s, CK_USER_TYPE who, const std::string &pin) {
  Bytes p(pin.begin(), pin.end());
  check("C_Login", fn->C_Login(s, who, p.data(), p.size()));
}

int setup(CK_FUNCTION_LIST *fn, const std::string &label) {
  const CK_SLOT_ID slot = first_slot(fn);
  std::string so = env_pin("HEXRA_P11_SO_PIN"), user = env_pin("HEXRA_P11_PIN");
  CK_UTF8CHAR token_label[32];
  std::memset(token_label, ' ', sizeof token_label);
  std::memcpy(token_label, "demo", 4);
  check("C_InitToken",
        fn->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR *>(so.data()), so.size(), token_label));
  CK_SESSION_HANDLE s = 0;
  check("C_OpenSession",
        fn->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
  login(fn, s, CKU_SO, so);
  check("C_InitPIN", fn->C_InitPIN(s, reinterpret_cast<CK_UTF8CHAR *>(user.data()), user.size()));
  check("C_Logout", fn->C_Logout(s));
  login(fn, s, CKU_USER, user);

  static const CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE id = 1;
  std::string name = label;
  CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<CK_BYTE *>(kP256), sizeof kP256},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VERIFY, &yes, sizeof yes},
                        {CKA_LABEL, name.data(), name.size()},
                        {CKA_ID, &id, 1}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},         {CKA_PRIVATE, &yes, sizeof yes},
                         {CKA_SENSITIVE, &yes, sizeof yes},     {CKA_SIGN, &yes, sizeof yes},
                         {CKA_LABEL, name.data(), name.size()}, {CKA_ID, &id, 1}};
  CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  check("C_GenerateKeyPair", fn->C_GenerateKeyPair(s, &mech, pub, 5, priv, 6, &hpub, &hpriv));
  fn->C_CloseSession(s);
  return 0;
}

CK_OBJECT_HANDLE find(CK_FUNCTION_LIST *fn, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls,
                      std::string label) {
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label.data(), label.size()}};
  check("C_FindObjectsInit", fn->C_FindObjectsInit(s, tmpl, 2));
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  const CK_RV rv = fn->C_FindObjects(s, &h, 1, &n);
  fn->C_FindObjectsFinal(s);
  check("C_FindObjects", rv);
  if (n != 1) throw std::runtime_error("no object labelled " + label);
  return h;
}

// CKA_EC_POINT is the DER OCTET STRING around the 65-byte point.
hexra::test::Pkey public_key(CK_FUNCTION_LIST *fn, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub) {
  Bytes point(80);
  CK_ATTRIBUTE a{CKA_EC_POINT, point.data(), point.size()};
  check("C_GetAttributeValue", fn->C_GetAttributeValue(s, pub, &a, 1));
  point.resize(a.ulValueLen);
  if (point.size() != 67 || point[0] != 0x04 || point[1] != 65) {
    throw std::runtime_error("CKA_EC_POINT is no P-256 point");
  }
  auto key = hexra::test::p256_public_key(std::span(point).subspan(2));
  if (!key) throw std::runtime_error("CKA_EC_POINT is no P-256 point");
  return key;
}

bool verifies(EVP_PKEY *key, const Bytes &digest, const Bytes &rs) {
  return hexra::test::verifies_raw_digest(key, digest, rs);
}

// Lines of standard input, read as they come without waiting.
class Commands {
 public:
  // The next whole line, if one came; ended() once the writer closed it.
  std::optional<std::string> next() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    while (!ended_ && ::poll(&p, 1, 0) > 0) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = pending_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }
  bool ended() const { return ended_ && pending_.find('\n') == std::string::npos; }

 private:
  std::string pending_;
  bool ended_ = false;
};

// "split": a CKM_ECDSA_SHA256 signature whose operation stays open on the
// device between its two parts until the line "join" comes (meanwhile the
// other signatures go on in a second session); prints "split-open", then
// "split-done" once the signature verified.
class SplitSignature {
 public:
  SplitSignature(CK_FUNCTION_LIST *fn, CK_OBJECT_HANDLE key, EVP_PKEY *pub)
      : fn_(fn), key_(key), pub_(pub) {}

  void open() {
    check("C_OpenSession",
          fn_->C_OpenSession(first_slot(fn_), CKF_SERIAL_SESSION, nullptr, nullptr, &s_));
    CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
    check("C_SignInit (split)", fn_->C_SignInit(s_, &mech, key_));
    check("C_SignUpdate (split)", fn_->C_SignUpdate(s_, data_.data(), 20));
    std::puts("split-open");
    std::fflush(stdout);
  }
  void join() {
    check("C_SignUpdate (split)", fn_->C_SignUpdate(s_, data_.data() + 20, data_.size() - 20));
    Bytes rs(64);
    CK_ULONG len = rs.size();
    check("C_SignFinal (split)", fn_->C_SignFinal(s_, rs.data(), &len));
    rs.resize(len);
    Bytes digest(32);
    SHA256(data_.data(), data_.size(), digest.data());
    if (!verifies(pub_, digest, rs)) {
      throw std::runtime_error("the split signature does not verify");
    }
    check("C_CloseSession (split)", fn_->C_CloseSession(s_));
    std::puts("split-done");
    std::fflush(stdout);
  }

 private:
  CK_FUNCTION_LIST *fn_;
  CK_OBJECT_HANDLE key_;
  EVP_PKEY *pub_;
  CK_SESSION_HANDLE s_ = 0;
  Bytes data_ = Bytes(50, 0x3C);
};

// `seconds` 0: until standard input ends, with a line after each signature.
int sign(CK_FUNCTION_LIST *fn, const std::string &label, double seconds, long pause_ms) {
  CK_SESSION_HANDLE s = 0;
  check("C_OpenSession",
        fn->C_OpenSession(first_slot(fn), CKF_SERIAL_SESSION, nullptr, nullptr, &s));
  login(fn, s, CKU_USER, env_pin("HEXRA_P11_PIN"));
  const CK_OBJECT_HANDLE priv = find(fn, s, CKO_PRIVATE_KEY, label);
  const auto key = public_key(fn, s, find(fn, s, CKO_PUBLIC_KEY, label));
  const bool hold = seconds == 0;
  Commands commands;
  SplitSignature split(fn, priv, key.get());
  if (hold) {
    std::printf("session=%lu key=%lu\n", s, priv);
    std::fflush(stdout);
  }

  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  unsigned long count = 0;
  long long first_ms = 0, last_ms = 0;
  Clock::duration longest{};
  auto previous = start;
  while (hold ? !commands.ended() : Clock::now() < until) {
    if (hold) {
      if (const auto line = commands.next()) {
        if (*line == "split") split.open();
        if (*line == "join") split.join();
      }
    }
    Bytes digest(32), rs(64);
    RAND_bytes(digest.data(), 32);
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    check("C_SignInit", fn->C_SignInit(s, &mech, priv));
    CK_ULONG len = rs.size();
    check("C_Sign", fn->C_Sign(s, digest.data(), digest.size(), rs.data(), &len));
    rs.resize(len);
    if (!verifies(key.get(), digest, rs)) {
      throw std::runtime_error("signature " + std::to_string(count + 1) + " does not verify");
    }
    last_ms = wall_ms();
    if (count++ == 0) first_ms = last_ms;
    if (hold) {
      std::printf("signed %lu\n", count);
      std::fflush(stdout);
    }
    const auto now = Clock::now();
    longest = std::max(longest, now - previous);
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    previous = Clock::now();
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  fn->C_CloseSession(s);
  const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  std::printf(
      "signatures=%lu seconds=%.2f per_second=%.1f longest_wait_ms=%lld first_ms=%lld "
      "last_ms=%lld\n",
      count, took, static_cast<double>(count) / took, static_cast<long long>(longest_ms), first_ms,
      last_ms);
  return count > 0 ? 0 : 1;
}

// This process's own login: another process logged in to the same token does
// not make it CKR_USER_ALREADY_LOGGED_IN here.
int disturb(CK_FUNCTION_LIST *fn) {
  const CK_SLOT_ID slot = first_slot(fn);
  CK_SESSION_HANDLE s = 0;
  check("C_OpenSession", fn->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
  std::string pin = env_pin("HEXRA_P11_PIN");
  check("C_Login",
        fn->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()));
  check("C_Logout", fn->C_Logout(s));
  check("C_CloseAllSessions", fn->C_CloseAllSessions(slot));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string command = argc >= 3 ? argv[2] : "";
  if (!(command == "setup" && argc == 4) && !(command == "sign" && (argc == 5 || argc == 6)) &&
      !(command == "hold" && (argc == 4 || argc == 5)) && !(command == "disturb" && argc == 3)) {
    std::fputs(
        "usage: p11_sign_worker MODULE setup LABEL | MODULE sign LABEL SECONDS [PAUSE_MS]"
        " | MODULE hold LABEL [PAUSE_MS] | MODULE disturb\n",
        stderr);
    return 2;
  }
  try {
    LoadedModule module(argv[1]);
    if (command == "setup") return setup(module.fn(), argv[3]);
    if (command == "disturb") return disturb(module.fn());
    if (command == "hold") return sign(module.fn(), argv[3], 0, argc == 5 ? std::atol(argv[4]) : 0);
    return sign(module.fn(), argv[3], std::atof(argv[4]), argc == 6 ? std::atol(argv[5]) : 0);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "p11_sign_worker %d: %s\n", static_cast<int>(getpid()), e.what());
    return 1;
  }
}
