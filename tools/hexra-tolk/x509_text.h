// X.509 certificates as the cert commands read and show them.
#pragma once

#include <optional>
#include <string>

#include "client/secure_bytes.h"

namespace hexra::tolk_tool {

// DER bytes of a certificate file: PEM ("-----BEGIN CERTIFICATE-----") is
// decoded, anything else is taken as DER. UsageError when a PEM file holds no
// certificate or a DER file is no X.509 certificate.
client::Bytes certificate_der(const client::Bytes &file_bytes, const std::string &path);

struct CertSummary {
  std::string subject;
  std::string issuer;
  std::string pem;
};

// Nothing when the bytes are not an X.509 certificate.
std::optional<CertSummary> summarize_certificate(client::ByteView der);

}  // namespace hexra::tolk_tool
