// The simulator's demo PKI in tests: `hexra-sim provision` for a device, its
// files, and verification of a chain with OpenSSL.
#pragma once

#include <openssl/x509.h>

#include "child_process.h"
#include "common/file_io.h"
#include "tolk_host.h"

namespace tolk_pki {

using tolk_host::Bytes;
using tolk_host::Device;

struct Pki {
  Bytes root, inter, issuing, device;
};

inline Pki provision(Device &dev) {
  auto r = hexra::test::run_process({hexra::test::simulator_binary(), "provision", "--dir",
                                     dev.sim().dir(), "--serial", dev.serial()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto load = [&](const std::string &name) {
    auto text = hexra::sim::read_file(dev.sim().dir() + "/pki/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    return text ? Bytes(text->begin(), text->end()) : Bytes{};
  };
  return {load("root-ca.der"), load("inter-ca.der"), load("issuing-ca.der"),
          load("device-" + dev.serial() + ".der")};
}

// The device certificate `leaf` chains to the demo root through the demo CAs.
inline bool chain_verifies(const Pki &pki, const Bytes &leaf) {
  auto x509 = [](const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  X509 *root = x509(pki.root), *inter = x509(pki.inter), *issuing = x509(pki.issuing),
       *dev = x509(leaf);
  X509_STORE *store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  STACK_OF(X509) *untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, inter);
  sk_X509_push(untrusted, issuing);
  X509_STORE_CTX *ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, dev, untrusted);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  for (X509 *c : {root, inter, issuing, dev}) X509_free(c);
  return ok;
}

}  // namespace tolk_pki
