// The application-key certificate as the host checks it: CBOR body decoding,
// the DIK signature over "TOLK-AC1" ‖ body, and the bound DID.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "application_key.h"
#include "cbor_build.h"
#include "p256_key.h"

namespace hexra::host {
namespace {

namespace cb = hexra::tolk_test::cb;
using cb::Bytes;

// A P-256 key that signs like the device identity key.
class Dik : public hexra::test::P256Key {
 public:
  // Signs the prefix and the body together but stores the body and signature alone, so a checker
  // has to put the prefix back before it verifies. The signature is the tail of the certificate.
  Bytes certificate(const Bytes &body) const {
    Bytes msg{'T', 'O', 'L', 'K', '-', 'A', 'C', '1'};
    msg.insert(msg.end(), body.begin(), body.end());
    Bytes cert = body;
    const Bytes sig = sign(msg);
    cert.insert(cert.end(), sig.begin(), sig.end());
    return cert;
  }
};

// The first 16 bytes count up from 00 to 0f, so the DID expected from them,
// did:tevaro:0001...0e0f, shows a swapped or shifted byte at once.
Bytes user_info_with_did() {
  Bytes info(192, 0);
  for (std::uint8_t i = 0; i < 16; ++i) info[i] = i;
  info[16] = 0x55;  // timestamp and signature follow the DID
  return info;
}

// Without key6 the map has four entries; with it, a fifth under key 6 holds the bytes as given,
// whatever their length.
Bytes body(std::optional<Bytes> key6) {
  // Has the length and lead byte of an uncompressed point, but the same 65 bytes serve below as a
  // key that is not on the curve. The certified key is therefore expected back byte for byte,
  // without a curve check.
  const Bytes pub(65, 0x04);
  if (!key6) {
    return cb::map(
        {{1, cb::text("tevaro-witness")}, {2, cb::u(1)}, {3, cb::bytes(pub)}, {5, cb::u(7)}});
  }
  return cb::map({{1, cb::text("tevaro-witness")},
                  {2, cb::u(1)},
                  {3, cb::bytes(pub)},
                  {5, cb::u(7)},
                  {6, cb::bytes(*key6)}});
}

TEST(KeyCertificate, VerifiesAndReadsKeyAndDid) {
  Dik dik;
  const Bytes cert = dik.certificate(body(user_info_with_did()));
  const AskKey k = check_ask_certificate(dik.public_point(), cert);
  EXPECT_EQ(k.public_key, Bytes(65, 0x04));
  EXPECT_EQ(k.certificate, cert);
  EXPECT_EQ(k.bound_did, "did:tevaro:000102030405060708090a0b0c0d0e0f");
}

TEST(KeyCertificate, DidNeedsTheWholeBindingStatement) {
  Dik dik;
  EXPECT_FALSE(
      check_ask_certificate(dik.public_point(), dik.certificate(body(std::nullopt))).bound_did);
  // 87 bytes under key 6 give no DID and 88 do. A statement that is too short costs the DID but
  // does not make the certificate fail.
  EXPECT_FALSE(
      check_ask_certificate(dik.public_point(), dik.certificate(body(Bytes(87, 1)))).bound_did);
  EXPECT_TRUE(
      check_ask_certificate(dik.public_point(), dik.certificate(body(Bytes(88, 1)))).bound_did);
}

TEST(KeyCertificate, AnyAlterationFailsVerification) {
  Dik dik, other;
  const Bytes good = dik.certificate(body(user_info_with_did()));
  Bytes altered = good;
  // With the shortest CBOR heads, bytes 0 to 2 are the map head, key 1 and the text head, so byte
  // 5 is the "v" of the name. It becomes "w" and the CBOR stays well formed, which leaves the
  // signature to catch the change.
  altered[5] ^= 1;  // inside the body
  EXPECT_THROW(check_ask_certificate(dik.public_point(), altered), std::exception);
  Bytes bad_sig = good;
  bad_sig.back() ^= 1;
  EXPECT_THROW(check_ask_certificate(dik.public_point(), bad_sig), std::exception);
  EXPECT_THROW(check_ask_certificate(other.public_point(), good), std::exception);
  // Signed over the body without the "TOLK-AC1" prefix.
  Bytes no_prefix = body(std::nullopt);
  const Bytes sig = dik.sign(no_prefix);
  no_prefix.insert(no_prefix.end(), sig.begin(), sig.end());
  EXPECT_THROW(check_ask_certificate(dik.public_point(), no_prefix), std::exception);
  // Too short to split, a DIK that is not a curve point.
  EXPECT_THROW(check_ask_certificate(dik.public_point(), Bytes(64, 0)), std::exception);
  // The certificate is the good one, so the exception has to come from the key.
  Bytes not_a_point(65, 0x04);
  EXPECT_THROW(check_ask_certificate(not_a_point, good), std::exception);
}

TEST(DerToPem, WritesStandardPemAndRefusesOtherBytes) {
  // Well-formed DER, a SEQUENCE holding the INTEGER 1, but not a certificate.
  EXPECT_THROW(der_to_pem(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}), std::exception);
  // A self-signed certificate made here.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509 *x = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, pkey.get());
  X509_sign(x, pkey.get(), EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer itself, so the bytes are copied out and the
  // buffer goes back through OPENSSL_free.
  unsigned char *der = nullptr;
  const int n = i2d_X509(x, &der);
  const Bytes whole(der, der + n);
  OPENSSL_free(der);
  const std::string pem = der_to_pem(whole);
  // Not exactly one certificate: trailing bytes, a second copy, a cut one.
  Bytes junk = whole;
  junk.push_back(0x00);
  Bytes twice = whole;
  twice.insert(twice.end(), whole.begin(), whole.end());
  for (const Bytes &bad : {junk, twice, Bytes(whole.begin(), whole.end() - 1), Bytes{}}) {
    EXPECT_THROW(der_to_pem(bad), std::runtime_error) << bad.size();
  }
  X509_free(x);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
  // Walks the lines after the BEGIN line. nl - start leaves out the line feed, so 64 is the limit
  // for the text itself.
  for (std::size_t start = pem.find('\n') + 1, nl;
       (nl = pem.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_LE(nl - start, 64u);
  }
}

}  // namespace
}  // namespace hexra::host
