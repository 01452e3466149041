/*
 * Checks an application key's certificate with OpenSSL and turns device certificates into PEM. A
 * key certificate is a CBOR body followed by a 64-byte raw signature; check_ask_certificate splits
 * the two, finds the public key in the body, and hands tag plus body to ecdsa_p256_verify with the
 * device identity key. AskKey is filled only after the signature verifies. The unique_ptr aliases
 * free their OpenSSL objects when a throw leaves a function.
 */
#include "key_cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "cert_cbor.h"
#include "client/tolk_device.h"
#include "client/tolk_error.h"

namespace hexra::host {
namespace {

constexpr std::size_t kSigLen = 64;
constexpr std::size_t kBindingLen = 88;  // DID 16, timestamp 8, signature 64
constexpr std::size_t kDidLen = 16;
constexpr char kCertTag[] = "TOLK-AC1";

// F is part of the type, so a pointer stores no deleter value. It must return void, which
// BIO_free_all does and BIO_free does not.
template <typename T, void (*F)(T *)>
struct Deleter {
  void operator()(T *p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

PkeyPtr p256_public_key(std::span<const std::uint8_t> pub65) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) throw std::runtime_error("EC context");
  // A writable array because OSSL_PARAM_construct_utf8_string takes char *; length 0 makes it use
  // strlen. The params only point at group and pub65, so both must live until EVP_PKEY_fromdata
  // has run.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t *>(pub65.data()), pub65.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY *raw = nullptr;
  if (pub65.size() != 65 || pub65[0] != 0x04 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    throw std::runtime_error("device identity key is not a P-256 point");
  }
  PkeyPtr key(raw);
  // fromdata does not always check that the point lies on the curve.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    throw std::runtime_error("device identity key is not a P-256 point");
  }
  return key;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    // High digit first: 0xaf gives 'a' (10), then 'f' (15).
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

}  // namespace

bool ecdsa_p256_verify(std::span<const std::uint8_t> pub65, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> sig64) {
  // An unusable key throws, whatever the signature; a signature of the wrong length or one that
  // does not match gives false.
  PkeyPtr key = p256_public_key(pub65);
  if (sig64.size() != kSigLen) return false;
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM *r = BN_bin2bn(sig64.data(), 32, nullptr);
  BIGNUM *s = BN_bin2bn(sig64.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes r and s over only when it succeeds, so the failure branch still owns
  // them; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw std::runtime_error("ECDSA signature");
  }
  // EVP_DigestVerify expects a DER signature, not raw r and s. With der null, i2d_ECDSA_SIG
  // allocates the buffer, which then needs OPENSSL_free.
  unsigned char *der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) throw std::runtime_error("ECDSA signature");
  std::unique_ptr<unsigned char, void (*)(void *)> der_owner(der, [](void *p) { OPENSSL_free(p); });

  MdCtxPtr md(EVP_MD_CTX_new());
  // The message goes in unhashed, since SHA-256 is applied here. Comparing with 1 counts OpenSSL's
  // negative error results as not verified too.
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), message.data(),
                          message.size()) == 1;
}

AskKey check_ask_certificate(std::span<const std::uint8_t> dik_pub_raw,
                             std::span<const std::uint8_t> certificate) {
  // Exactly 64 bytes would be a signature with an empty body. A 300-byte certificate splits into
  // 236 body bytes and the last 64.
  if (certificate.size() <= kSigLen) throw std::runtime_error("key certificate too short");
  const auto body = certificate.first(certificate.size() - kSigLen);
  const auto sig = certificate.last(kSigLen);

  const CborValue map = cbor_decode(body).first;
  const CborValue *key3 = map.find(3);
  const auto *pub = key3 ? std::get_if<std::vector<std::uint8_t>>(&key3->v) : nullptr;
  if (pub == nullptr) throw std::runtime_error("key certificate without a public key");

  // Copies 8 characters, leaving out the array's terminating zero. A 236-byte body makes 244
  // signed bytes.
  Bytes signed_bytes(kCertTag, kCertTag + 8);
  signed_bytes.insert(signed_bytes.end(), body.begin(), body.end());
  if (!ecdsa_p256_verify(dik_pub_raw, signed_bytes, sig)) {
    throw std::runtime_error("key certificate signature does not verify");
  }

  AskKey out;
  out.public_key = *pub;
  out.certificate.assign(certificate.begin(), certificate.end());
  const CborValue *key6 = map.find(6);
  const auto *info = key6 ? std::get_if<std::vector<std::uint8_t>>(&key6->v) : nullptr;
  // The binding is optional: a missing key 6, another type or fewer than 88 bytes leaves bound_did
  // absent without failing the check.
  if (info != nullptr && info->size() >= kBindingLen) {
    out.bound_did = "did:tevaro:" + hex(std::span(*info).first(kDidLen));
  }
  return out;
}

AskKey read_ask_pubkey(std::span<const std::uint8_t> dik_pub_raw, client::TolkDevice &dev,
                       const std::string &label) {
  const Bytes cert = dev.cert_read(CERT_ASK, label);
  return check_ask_certificate(dik_pub_raw, cert);
}

std::string der_to_pem(std::span<const std::uint8_t> der) {
  const unsigned char *p = der.data();
  X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Exactly one certificate: bytes after it would be dropped without a word.
  if (!x509 || p != der.data() + der.size()) {
    throw std::runtime_error("device certificate is not a valid X.509 certificate");
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x509.get()) != 1) {
    throw std::runtime_error("cannot write PEM");
  }
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::string> read_device_chain_pem(client::TolkDevice &dev) {
  struct Slot { std::uint8_t id; std::uint32_t cap; };
  static constexpr Slot kChain[] = {
      {CERT_ORG, CERT_ORG_MAX}, {CERT_ISSUING_CA_0, CERT_CA_MAX}, {CERT_INTER_CA, CERT_CA_MAX}};
  std::string pem;
  // The slot order gives the PEM order, leaf first. An unreadable later slot also discards the
  // text gathered so far.
  for (const auto &slot : kChain) {
    Bytes der;
    try {
      der = dev.cert_read(slot.id, std::nullopt, slot.cap);
    } catch (const client::TolkError &) {
      return std::nullopt;  // a chain never written, or a slot the device refuses: no partial chain
    }
    pem += der_to_pem(der);  // bytes that are not a certificate are a real failure
  }
  return pem;
}

}  // namespace hexra::host
