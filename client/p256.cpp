/*
 * Turns a raw public point into an OpenSSL key and checks raw r and s signatures with it. The
 * signature is re-encoded as DER, the form EVP_DigestVerify expects for ECDSA. Failures come back
 * as a null key or false, not as an exception of this code's own, and the owning pointers free
 * what was made on each early return.
 */
#include "client/p256.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace hexra::client::crypto {

PkeyPtr p256_point_key(ByteView point) {
  // The length is tested first so that point[0] exists; 0x04 marks the uncompressed form, 32 bytes
  // each of x and y after it.
  if (point.size() != kP256PointLen || point[0] != 0x04) return nullptr;
  // The parameter list stores pointers to writable memory, so this copy and the group name must
  // live until fromdata has run.
  Bytes encoded(point.begin(), point.end());
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY *raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  PkeyPtr key(raw);
  // fromdata does not always check that the point lies on the curve.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

bool verify_raw(EVP_PKEY *key, ByteView message, ByteView signature) {
  constexpr int kHalf = kP256SignatureLen / 2;
  // The exact length also guarantees that both 32-byte halves below can be read.
  if (key == nullptr || signature.size() != kP256SignatureLen) return false;
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BignumPtr r(BN_bin2bn(signature.data(), kHalf, nullptr));
  BignumPtr s(BN_bin2bn(signature.data() + kHalf, kHalf, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // set0 takes ownership of both numbers on success alone, so they are released after the test;
  // otherwise they would be freed twice.
  static_cast<void>(r.release());  // owned by the signature now
  static_cast<void>(s.release());
  // A null pointer makes i2d allocate the output, which is why it is freed through
  // OpensslBytesPtr.
  unsigned char *der_raw = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der_raw);
  if (der_len <= 0) return false;
  const OpensslBytesPtr der(der_raw);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Compared with 1 because a bad signature gives 0 and other errors may be negative, which would
  // count as true.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), der.get(), static_cast<std::size_t>(der_len), message.data(),
                          message.size()) == 1;
}

}  // namespace hexra::client::crypto
