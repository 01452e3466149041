/*
 * Repeats with OpenSSL the checks that back up a signing host's answers. Both kinds of signature,
 * over evidence and over the key certificate, go through ecdsa_verify, which builds the key from
 * its raw point and hashes the message itself. A caller takes the device key from leaf_public_key,
 * uses it to accept the signing key in verify_key_certificate, and then uses the signing key on
 * the evidence that decode_evidence splits into fields. The functions share no state, and
 * malformed input gives false or nullopt.
 */
#include "verify.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "client/hex.h"
#include "client/openssl_ptr.h"

namespace hexra::demo {
namespace {

using client::crypto::BioPtr;
using client::crypto::EcdsaSigPtr;
using client::crypto::MdCtxPtr;
using client::crypto::PkeyCtxPtr;
using client::crypto::X509Ptr;
using Pkey = client::crypto::PkeyPtr;

// A raw point does not say which curve it is on, so the group name goes in with it. Gives null
// when OpenSSL refuses the point, which ecdsa_verify turns into a failed check.
Pkey public_key(View pub65) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "prime256v1";
  // The parameters only point at group and pub65, so both must stay alive until EVP_PKEY_fromdata
  // returns. Length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t *>(pub65.data()), pub65.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// Needs four readable bytes at off; decode_evidence checks the record's size before calling. Bytes
// 00 1b 77 40 give 1800000. Widening before the shift keeps a top byte of 0x80 or more out of the
// sign bit of an int.
std::uint32_t be32(View b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
         (std::uint32_t{b[off + 2]} << 8) | b[off + 3];
}

}  // namespace

bool ecdsa_verify(View pub65, View message, View sig64) {
  if (sig64.size() != 64) return false;
  Pkey key = public_key(pub65);
  if (!key) return false;
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM *r = BN_bin2bn(sig64.data(), 32, nullptr), *s = BN_bin2bn(sig64.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so they are freed by hand on this
  // path alone; after it, sig frees them.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // EVP_DigestVerify expects a DER signature, not raw r and s. Starting from a null pointer makes
  // i2d_ECDSA_SIG allocate the buffer, which is why it is released with OPENSSL_free.
  unsigned char *der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  const bool ok = md &&
                  EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), message.data(),
                                   message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

std::optional<Evidence> decode_evidence(View b) {
  static constexpr char kMagic[] = "TOLK-EV3";
  // The fixed part is 8 + 1 + 1 + 16 + 6 * 4 + 32 + 32 = 114 bytes, and up to 64 bytes of payload
  // info may follow, hence 178. The lower bound is tested first and covers every fixed offset read
  // below.
  if (b.size() < 114 || b.size() > 178 || !std::equal(kMagic, kMagic + 8, b.begin())) {
    return std::nullopt;
  }
  Evidence e;
  e.auth_mode = b[8];
  e.up_policy = b[9];
  e.session_id.assign(b.begin() + 10, b.begin() + 26);
  e.sequence = be32(b, 26);
  e.uv_age_ms = be32(b, 30);
  e.uv_window_ms = be32(b, 34);
  e.up_age_ms = be32(b, 38);
  e.up_window_ms = be32(b, 42);
  e.sign_counter = be32(b, 46);
  e.ask_pub_hash.assign(b.begin() + 50, b.begin() + 82);
  e.payload_hash.assign(b.begin() + 82, b.begin() + 114);
  e.payload_info.assign(b.begin() + 114, b.end());
  return e;
}

std::optional<Bytes> leaf_public_key(const std::string &chain_pem) {
  BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  // The key is borrowed from the certificate: it must not be freed here and is valid only while
  // cert lives.
  EVP_PKEY *key = X509_get0_pubkey(cert.get());
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates. A key whose
  // encoding is longer than 65 bytes makes the call fail.
  Bytes out(65);
  std::size_t len = 0;
  if (key == nullptr || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(),
                                                        out.size(), &len) != 1) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

bool verify_key_certificate(View dik_pub, View certificate, View ask_pub) {
  // Leaves at least one body byte before the 64-byte signature. The point must be 65 bytes long
  // because the entry built below states that length, 0x41.
  if (certificate.size() <= 64 || ask_pub.size() != 65) return false;
  const View body = certificate.first(certificate.size() - 64);
  Bytes message{'T', 'O', 'L', 'K', '-', 'A', 'C', '1'};
  message.insert(message.end(), body.begin(), body.end());
  if (!ecdsa_verify(dik_pub, message, certificate.last(64))) return false;
  // Key 3 holding a 65-byte byte string: 03 58 41 <point>.
  Bytes entry{0x03, 0x58, 0x41};
  entry.insert(entry.end(), ask_pub.begin(), ask_pub.end());
  // The body is searched for the encoded entry rather than parsed, and only once its signature has
  // held.
  return std::search(body.begin(), body.end(), entry.begin(), entry.end()) != body.end();
}

Bytes sha256(View data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string hex(View data) { return client::to_hex(data); }

}  // namespace hexra::demo
