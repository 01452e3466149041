/*
 * Converts certificate files to DER and DER to readable text, with OpenSSL doing the parsing.
 * certificate_der accepts PEM or DER and returns DER, the form summarize_certificate takes. Raw
 * DER goes through from_der in both, so they agree on what counts as a certificate.
 */
#include "x509_text.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "client/openssl_ptr.h"
#include "errors.h"

namespace hexra::tolk_tool {
namespace {

using client::crypto::BioPtr;
using client::crypto::X509Ptr;

X509Ptr from_der(client::ByteView der) {
  // d2i_X509 moves p past what it parsed, so p short of the end reveals extra bytes.
  const unsigned char *p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) return nullptr;  // trailing bytes
  return x;
}

std::string name_text(const X509_NAME *name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE) < 0) return {};
  char *data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // Copied with its length, since the buffer belongs to the BIO and has no terminating null.
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

client::Bytes certificate_der(const client::Bytes &file_bytes, const std::string &path) {
  const std::string_view text(reinterpret_cast<const char *>(file_bytes.data()), file_bytes.size());
  // The marker may stand anywhere, so text before the PEM block is accepted; the first certificate
  // is the one read.
  if (text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    BioPtr bio(BIO_new_mem_buf(file_bytes.data(), static_cast<int>(file_bytes.size())));
    X509Ptr x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x) throw UsageError(path + ": PEM file holds no readable certificate");
    // A null pointer makes i2d_X509 allocate the buffer, which is why OPENSSL_free follows the
    // copy.
    unsigned char *der = nullptr;
    const int len = i2d_X509(x.get(), &der);
    if (len <= 0) throw UsageError(path + ": certificate cannot be encoded");
    client::Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
  }
  if (!from_der(file_bytes)) {
    throw UsageError(path + ": not an X.509 certificate in DER or PEM form");
  }
  return file_bytes;
}

std::optional<CertSummary> summarize_certificate(client::ByteView der) {
  X509Ptr x = from_der(der);
  if (!x) return std::nullopt;
  CertSummary s;
  s.subject = name_text(X509_get_subject_name(x.get()));
  s.issuer = name_text(X509_get_issuer_name(x.get()));
  BioPtr bio(BIO_new(BIO_s_mem()));
  // When encoding fails, pem stays empty and the summary is still returned.
  if (bio && PEM_write_bio_X509(bio.get(), x.get()) == 1) {
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    s.pem.assign(data, static_cast<std::size_t>(len));
  }
  return s;
}

}  // namespace hexra::tolk_tool
