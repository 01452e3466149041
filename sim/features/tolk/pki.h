// A demo PKI for simulated devices: root CA, intermediate CA, issuing CA and
// a device certificate over the device's DIK, all P-256/SHA-256 X.509 in DER
// (and PEM for the root). The CAs are made once per DIR and reused for every
// device provisioned there.
//
// Files in DIR/pki/: root-ca.der, root-ca.pem, inter-ca.der, issuing-ca.der,
// device-<serial>.der, and the CA keys root-ca.key, inter-ca.key,
// issuing-ca.key (PEM).
#pragma once

#include <string>

namespace hexra::sim::tolk {

// Creates the device's DIK in DIR/state when it has none yet. Returns the
// path of the device certificate. Throws std::runtime_error.
std::string provision_demo_pki(const std::string &dir, const std::string &serial);

}  // namespace hexra::sim::tolk
