/*
 * Fetches what a login needs from the device and refuses what does not check out. The key
 * certificate goes from cert_read to check_ask_certificate, which parses it and verifies it under
 * the device identity key before copying any field out; the device's own chain is read slot by
 * slot and turned into PEM. A certificate that fails verification or X.509 decoding throws, while
 * a chain slot that cannot be read only makes the chain absent.
 */
#include "application_key.h"

#include <openssl/pem.h>

#include <stdexcept>

#include "client/key_cert.h"
#include "client/openssl_ptr.h"
#include "client/tolk_device.h"
#include "client/tolk_error.h"

namespace hexra::host {

using client::crypto::BioPtr;
using client::crypto::X509Ptr;

AskKey check_ask_certificate(std::span<const std::uint8_t> dik_pub_raw,
                             std::span<const std::uint8_t> certificate) {
  const client::KeyCertificate cert = client::parse_key_certificate(certificate);
  if (!client::key_certificate_verifies(cert, dik_pub_raw)) {
    throw std::runtime_error("key certificate does not verify under the device identity key");
  }
  AskKey out;
  out.public_key = cert.public_key;
  out.certificate.assign(certificate.begin(), certificate.end());
  out.bound_did = client::bound_did(cert);
  return out;
}

AskKey read_ask_pubkey(std::span<const std::uint8_t> dik_pub_raw, client::TolkDevice &dev,
                       const std::string &label) {
  const Bytes cert = dev.cert_read(CERT_ASK, label);
  return check_ask_certificate(dik_pub_raw, cert);
}

std::string der_to_pem(std::span<const std::uint8_t> der) {
  // d2i_X509 moves p past the certificate it parsed, so p falls short of the end when bytes
  // follow: 700 bytes holding a 690-byte certificate leave p at 690.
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
  // The data belongs to the BIO and has no terminating zero, so the text is copied by its length
  // before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::string> read_device_chain_pem(client::TolkDevice &dev) {
  struct Slot {
    std::uint8_t id;
    std::uint32_t cap;
  };
  static constexpr Slot kChain[] = {
      {CERT_ORG, CERT_ORG_MAX}, {CERT_ISSUING_CA_0, CERT_CA_MAX}, {CERT_INTER_CA, CERT_CA_MAX}};
  std::string pem;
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
