// An application's view of the PKCS#11 module: the real libhexra, called only
// through the function list of C_GetFunctionList, against the simulator's
// engine (two devices, one software token each), with OpenSSL as the oracle.
#pragma once

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env.h"
#include "p256_key.h"
#include "sim_fixture.h"

namespace hexra::day {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline CK_BYTE_PTR in(const Bytes &b) { return const_cast<CK_BYTE_PTR>(b.data()); }
inline CK_UTF8CHAR_PTR in(const std::string &s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(s.data()));
}
// A length as the module takes it (CK_ULONG is 32 bits on Windows).
template <class Container>
CK_ULONG ulen(const Container &c) {
  return static_cast<CK_ULONG>(c.size());
}

const std::string kSoPin = "so-pin-day";
const std::string kUserPin = "user-pin-1234";
const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// An attribute template owning its values.
class Template {
 public:
  Template &ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return raw(type, std::move(b));
  }
  Template &flag(CK_ATTRIBUTE_TYPE type, bool v) {
    return raw(type, Bytes{static_cast<std::uint8_t>(v ? CK_TRUE : CK_FALSE)});
  }
  Template &text(CK_ATTRIBUTE_TYPE type, std::string_view v) { return raw(type, bytes(v)); }
  Template &raw(CK_ATTRIBUTE_TYPE type, Bytes v) {
    values_.emplace_back(type, std::move(v));
    return *this;
  }
  CK_ATTRIBUTE_PTR data() {
    attrs_.clear();
    for (auto &[type, v] : values_) attrs_.push_back({type, v.data(), ulen(v)});
    return attrs_.data();
  }
  CK_ULONG size() const { return static_cast<CK_ULONG>(values_.size()); }

 private:
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

// ---- OpenSSL side ------------------------------------------------------------------

inline Bytes sha256(const Bytes &msg) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The uncompressed point inside CKA_EC_POINT (a DER OCTET STRING); empty
// when the value is not one.
inline Bytes point_of(const Bytes &ec_point) {
  if (ec_point.size() != 67 || ec_point[0] != 0x04 || ec_point[1] != 65 || ec_point[2] != 0x04) {
    return {};
  }
  return Bytes(ec_point.begin() + 2, ec_point.end());
}

// Verifies a PKCS#11 ECDSA signature (r ‖ s) over a digest with the point.
inline bool openssl_verifies(const Bytes &point, const Bytes &digest, const Bytes &rs) {
  return test::verifies_raw_digest(test::p256_public_key(point).get(), digest, rs);
}

// One-shot AES encryption (ECB or CBC by the cipher, padding as asked).
inline Bytes openssl_encrypt(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv,
                             const Bytes &data, bool pad) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int n = 0;
  int m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// AES key wrap (RFC 3394) of key under a 256-bit kek.
inline Bytes openssl_wrap(const Bytes &kek, const Bytes &key) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes out(key.size() + 8);
  int n = 0;
  int m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &n, key.data(), static_cast<int>(key.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// ECDH of an OpenSSL key with a peer's uncompressed point: the x coordinate.
inline Bytes openssl_ecdh(EVP_PKEY *own, const Bytes &peer_point) {
  test::Pkey peer = test::p256_public_key(peer_point);
  if (peer == nullptr) return {};
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer.get()) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &len) != 1) {
    len = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

// ---- The module side ---------------------------------------------------------------

struct KeyPair {
  CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
};

// Two simulated devices, A and B; the module bound to A. Every test gets
// fresh devices with uninitialised tokens.
class ModuleDay : public ::testing::Test {
 protected:
  ModuleDay()
      : a_(test::unique_serial("DA")),
        b_(test::unique_serial("DB")),
        sim_({"--serial", a_, "--serial", b_}) {
    EXPECT_EQ(C_GetFunctionList(&p11_), CKR_OK);
  }
  ~ModuleDay() override { test::unset_env("HEXRA_SERIAL"); }

  // Selects a device by HEXRA_SERIAL and initialises the module for it.
  CK_RV initialize(const std::string &serial, CK_C_INITIALIZE_ARGS *args = nullptr) {
    test::set_env("HEXRA_SERIAL", serial);
    return p11_->C_Initialize(args);
  }

  CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    EXPECT_EQ(p11_->C_OpenSession(0, flags, nullptr, nullptr, &s), CKR_OK);
    return s;
  }

  CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE who, const std::string &pin) {
    return p11_->C_Login(s, who, in(pin), ulen(pin));
  }

  // The bound device's token initialised (label blank-padded to 32) with both
  // PINs; returns an RW session, logged out again.
  CK_SESSION_HANDLE init_token(const std::string &label) {
    std::string padded = label;
    padded.resize(32, ' ');
    EXPECT_EQ(p11_->C_InitToken(0, in(kSoPin), ulen(kSoPin), in(padded)), CKR_OK);
    const CK_SESSION_HANDLE s = open();
    EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(p11_->C_InitPIN(s, in(kUserPin), ulen(kUserPin)), CKR_OK);
    EXPECT_EQ(p11_->C_Logout(s), CKR_OK);
    return s;
  }
  // As init_token, logged in as the user.
  CK_SESSION_HANDLE user_session(const std::string &label) {
    const CK_SESSION_HANDLE s = init_token(label);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    return s;
  }

  // A P-256 pair for signing and derivation, kept on the token.
  KeyPair ec_pair(CK_SESSION_HANDLE s, std::string_view label) {
    Template pub;
    pub.raw(CKA_EC_PARAMS, kP256Oid)
        .flag(CKA_TOKEN, true)
        .flag(CKA_VERIFY, true)
        .text(CKA_LABEL, label);
    Template priv;
    priv.flag(CKA_TOKEN, true)
        .flag(CKA_PRIVATE, true)
        .flag(CKA_SIGN, true)
        .flag(CKA_DERIVE, true)
        .text(CKA_LABEL, label);
    CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    KeyPair k;
    EXPECT_EQ(p11_->C_GenerateKeyPair(s, &mech, pub.data(), pub.size(), priv.data(), priv.size(),
                                      &k.pub, &k.priv),
              CKR_OK);
    return k;
  }

  // An attribute's value, asked for its length first.
  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(p11_->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(p11_->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    v.resize(a.ulValueLen);
    return v;
  }

  Bytes point(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub) {
    return point_of(attribute(s, pub, CKA_EC_POINT));
  }

  // Every handle the search yields, asking for `per_call` at a time; the
  // counts of the calls go to `counts` when given.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, Template t, CK_ULONG per_call = 32,
                                     std::vector<CK_ULONG> *counts = nullptr) {
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(p11_->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> batch(per_call);
    for (int calls = 0; calls < 100; ++calls) {
      CK_ULONG n = 0;
      EXPECT_EQ(p11_->C_FindObjects(s, batch.data(), per_call, &n), CKR_OK);
      if (counts != nullptr) counts->push_back(n);
      if (n == 0) break;
      found.insert(found.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(p11_->C_FindObjectsFinal(s), CKR_OK);
    return found;
  }

  // One signature into a buffer of ample room; the rv goes to `rv`.
  Bytes sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes &data,
             CK_RV &rv) {
    CK_MECHANISM mech{m, nullptr, 0};
    rv = p11_->C_SignInit(s, &mech, key);
    if (rv != CKR_OK) return {};
    Bytes sig(128);
    CK_ULONG len = ulen(sig);
    rv = p11_->C_Sign(s, in(data), ulen(data), sig.data(), &len);
    sig.resize(rv == CKR_OK ? len : 0);
    return sig;
  }
  Bytes sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes &data) {
    CK_RV rv = CKR_OK;
    Bytes sig = sign(s, m, key, data, rv);
    EXPECT_EQ(rv, CKR_OK);
    return sig;
  }

  CK_RV verify(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes &data,
               const Bytes &sig) {
    CK_MECHANISM mech{m, nullptr, 0};
    if (const CK_RV rv = p11_->C_VerifyInit(s, &mech, key); rv != CKR_OK) return rv;
    return p11_->C_Verify(s, in(data), ulen(data), in(sig), ulen(sig));
  }

  std::string a_;
  std::string b_;
  test::Simulator sim_;
  CK_FUNCTION_LIST_PTR p11_ = nullptr;
};

}  // namespace hexra::day
