// The application-key certificate as the protocol client reads and checks it
// (client/key_cert.h); a certificate that cannot be decoded is a failed check
// here (exit code 3), like one whose signature does not verify.
#pragma once

#include "client/key_cert.h"
#include "errors.h"

namespace hexra::tolk_tool {

using KeyCert = client::KeyCertificate;

inline KeyCert parse_key_cert(client::ByteView certificate) {
  try {
    return client::parse_key_certificate(certificate);
  } catch (const client::KeyCertError &e) {
    throw VerifyError(e.what());
  }
}

}  // namespace hexra::tolk_tool
