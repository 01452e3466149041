// A PKCS#11 token prepared for signing benchmarks: initialised, a user PIN
// set, logged in, one P-256 key pair generated. The same set-up serves the
// module through the simulator and the software token called directly.
#pragma once

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace hexra::bench {

inline const std::string kSoPin = "bench-so";
inline const std::string kUserPin = "bench-user";

inline CK_UTF8CHAR *utf8(const std::string &s) {
  return reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(s.data()));
}

inline void check(CK_RV rv, const char *what) {
  if (rv != CKR_OK) {
    throw std::runtime_error(std::string(what) + " failed: 0x" + std::to_string(rv));
  }
}

// A token with one P-256 key pair and a logged-in session, reached through
// a function list.
struct Signer {
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;

  void prepare(CK_FUNCTION_LIST_PTR list) {
    f = list;
    check(f->C_Initialize(nullptr), "C_Initialize");
    CK_ULONG n = 0;
    check(f->C_GetSlotList(CK_FALSE, nullptr, &n), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(n);
    check(f->C_GetSlotList(CK_FALSE, slots.data(), &n), "C_GetSlotList");
    if (n == 0) throw std::runtime_error("no slot");
    const CK_SLOT_ID slot = slots[0];
    CK_UTF8CHAR label[32];
    std::fill(std::begin(label), std::end(label), ' ');
    std::copy_n("bench", 5, label);
    check(f->C_InitToken(slot, utf8(kSoPin), kSoPin.size(), label), "C_InitToken");
    // The software token moves an initialised token to another slot id.
    check(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    slots.resize(n);
    check(f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList");
    const CK_SLOT_ID token = slots.at(0);
    check(f->C_OpenSession(token, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    check(f->C_Login(session, CKU_SO, utf8(kSoPin), kSoPin.size()), "C_Login SO");
    check(f->C_InitPIN(session, utf8(kUserPin), kUserPin.size()), "C_InitPIN");
    check(f->C_Logout(session), "C_Logout");
    check(f->C_Login(session, CKU_USER, utf8(kUserPin), kUserPin.size()), "C_Login");
    // prime256v1
    CK_BYTE params[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, params, sizeof params}, {CKA_VERIFY, &yes, sizeof yes}};
    CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, sizeof yes},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes}};
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub_key = 0;
    check(f->C_GenerateKeyPair(session, &gen, pub, 2, priv, 3, &pub_key, &key),
          "C_GenerateKeyPair");
  }

  // One signing pair; false on any failure.
  bool sign_once() const {
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    CK_BYTE digest[32] = {0x5a};
    CK_BYTE sig[72];
    CK_ULONG len = sizeof sig;
    return f->C_SignInit(session, &mech, key) == CKR_OK &&
           f->C_Sign(session, digest, sizeof digest, sig, &len) == CKR_OK && len == 64;
  }
};

}  // namespace hexra::bench
