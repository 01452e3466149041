/*
 * Loads P-256 keys from PEM files and converts points and signatures to fixed-length raw bytes.
 * Both loaders go through open_file and hand out a key only after is_p256 accepts it, so the sizes
 * assumed by public_point and sign_raw hold for the keys they return. A bad input file ends in
 * UsageError, a failed OpenSSL operation in ToolFailure.
 */
#include "ec_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "errors.h"

namespace hexra::tolk_tool {
namespace {

// Bytes in one half of a raw signature: r and s are below the P-256 group order, which is less
// than 2^256, so each fits in 32.
constexpr std::size_t kHalf = 32;

using client::crypto::BioPtr;
using client::crypto::EcdsaSigPtr;
using client::crypto::MdCtxPtr;

bool is_p256(EVP_PKEY *key) {
  // Null is accepted here so that the loaders can pass on the result of a failed PEM read
  // untested.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;
  }
  // Two names for the same curve, the X9.62 one and the NIST one; either may be reported.
  return std::string(group) == "prime256v1" || std::string(group) == "P-256";
}

BioPtr open_file(const std::string &path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw UsageError("cannot read key file " + path);
  return bio;
}

}  // namespace

PkeyPtr load_private_key(const std::string &path) {
  auto bio = open_file(path);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!is_p256(key.get())) throw UsageError(path + " holds no P-256 private key in PEM form");
  return key;
}

PkeyPtr load_public_key(const std::string &path) {
  PkeyPtr key;
  {
    auto bio = open_file(path);
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!key) {
    // The first attempt has consumed its input, so the file is opened again to look for a private
    // key from the start.
    auto bio = open_file(path);
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!is_p256(key.get())) throw UsageError(path + " holds no P-256 key in PEM form");
  return key;
}

client::Bytes public_point(EVP_PKEY *key) {
  // An uncompressed point is one format byte plus two 32-byte coordinates, 65 in all. The length
  // test below also turns away a compressed encoding, which has 33.
  client::Bytes out(65, 0);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) !=
          1 ||
      len != out.size()) {
    throw ToolFailure("cannot encode the public key");
  }
  return out;
}

client::Bytes sign_raw(EVP_PKEY *key, client::ByteView message) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  // With a null output buffer, EVP_DigestSign only reports the largest size the signature can
  // take.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, message.data(), message.size()) != 1) {
    throw ToolFailure("ECDSA signing failed");
  }
  client::Bytes der(der_len);
  // This call sets der_len to the length really written, which can be less than the buffer holds;
  // the decoding below must therefore use der_len and not der.size().
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len, message.data(), message.size()) != 1) {
    throw ToolFailure("ECDSA signing failed");
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets this separate one.
  const unsigned char *p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) throw ToolFailure("ECDSA signature unreadable");
  client::Bytes raw(2 * kHalf, 0);
  // DER integers vary in length, while the raw form needs fixed halves. BN_bn2binpad pads on the
  // left, so an r of 31 bytes gets one leading zero; it returns -1 for a number that does not fit.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), kHalf) != kHalf ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + kHalf, kHalf) != kHalf) {
    throw ToolFailure("ECDSA signature too long");
  }
  return raw;
}

}  // namespace hexra::tolk_tool
