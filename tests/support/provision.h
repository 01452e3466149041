// Puts a simulated device into the state the signing host expects: demo PKI
// chain injected, PIN set, key "tevaro-witness" generated with an account
// binding in its user info. Runs in the test process through the protocol
// client and closes the device again, so another process can take it.
#pragma once

#include <string>
#include <vector>

namespace hexra::test {

struct Provisioning {
  bool chain = true;  // inject the demo chain
  bool pin = true;    // set the PIN
  bool key = true;    // generate the signing key
  bool did = true;    // bind an account DID into the key's user info
};

struct Provisioned {
  std::string root_pem;           // the demo root CA
  std::vector<std::uint8_t> did;  // 16 bytes, when bound
};

// `sim_dir` and `serial` name the simulated device; the libraries are taken
// from this build.
Provisioned provision_device(const std::string &sim_dir, const std::string &serial,
                             const std::string &pin, const Provisioning &what = {});

}  // namespace hexra::test
