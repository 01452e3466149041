#include "features/tolk/pki.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/device_file.h"
#include "common/file_io.h"
#include "device_config.h"
#include "features/tolk/engine.h"
#include "state_store.h"

namespace hexra::sim::tolk {

namespace {

struct Free {
  void operator()(X509 *x) const { X509_free(x); }
  void operator()(X509_EXTENSION *x) const { X509_EXTENSION_free(x); }
  void operator()(BIO *b) const { BIO_free(b); }
};
using Cert = std::unique_ptr<X509, Free>;

constexpr long kValidSeconds = 20L * 365 * 24 * 3600;

void check(bool ok, const char *what) {
  if (!ok) {
    throw std::runtime_error(std::string("certificate: ") + what);
  }
}

std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes der(X509 *cert) {
  unsigned char *out = nullptr;
  int len = i2d_X509(cert, &out);
  check(len > 0, "DER encoding");
  Bytes bytes(out, out + len);
  OPENSSL_free(out);
  return bytes;
}

Cert fromDer(const std::string &bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
}

std::string pem(X509 *cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM encoding");
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string keyPem(EVP_PKEY *key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key encoding");
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Pkey keyFromPem(const std::string &text) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return Pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A certificate for `subjectKey` named `cn`, signed by issuerKey; self-signed
// when issuer is null.
Cert makeCert(const std::string &cn, EVP_PKEY *subjectKey, X509 *issuer, EVP_PKEY *issuerKey, bool ca,
              long serialNumber) {
  Cert cert(X509_new());
  check(cert != nullptr, "allocation");
  X509_NAME *name = X509_get_subject_name(cert.get());
  check(X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serialNumber) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("Hexra demo PKI"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
            X509_set_pubkey(cert.get(), subjectKey) == 1,
        "fields");
  X509 *signer = issuer ? issuer : cert.get();
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
  }
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signature");
  return cert;
}

struct Authority {
  Cert cert;
  Pkey key;
};

// The CA stored under `base` in dir, made (and signed by parent) when missing.
Authority authority(const std::string &dir, const std::string &base, const std::string &cn,
                    const Authority *parent, long serialNumber) {
  auto certText = readFile(dir + "/" + base + ".der");
  auto keyText = readFile(dir + "/" + base + ".key");
  if (certText && keyText) {
    Authority existing{fromDer(*certText), keyFromPem(*keyText)};
    check(existing.cert && existing.key, "stored CA unreadable");
    return existing;
  }
  EcKey key = EcKey::generate();
  Pkey owned(EVP_PKEY_dup(key.get()));
  check(owned != nullptr, "key copy");
  Cert cert = makeCert(cn, owned.get(), parent ? parent->cert.get() : nullptr,
                       parent ? parent->key.get() : owned.get(), true, serialNumber);
  writeFileAtomic(dir + "/" + base + ".key", keyPem(owned.get()));
  writeFileAtomic(dir + "/" + base + ".der", text(der(cert.get())));
  if (!parent) {
    writeFileAtomic(dir + "/" + base + ".pem", pem(cert.get()));
  }
  return {std::move(cert), std::move(owned)};
}

}  // namespace

std::string provisionDemoPki(const std::string &dir, const std::string &serial) {
  std::string pkiDir = dir + "/pki";
  std::filesystem::create_directories(pkiDir);
  Authority root = authority(pkiDir, "root-ca", "Hexra Demo Root CA", nullptr, 1);
  Authority inter = authority(pkiDir, "inter-ca", "Hexra Demo Intermediate CA", &root, 2);
  Authority issuing = authority(pkiDir, "issuing-ca", "Hexra Demo Issuing CA", &inter, 3);

  DeviceConfig config;
  config.serial = serial;
  config.name = serial;
  if (serial.empty() || serial.find('/') != std::string::npos) {
    throw std::runtime_error("bad serial '" + serial + "'");
  }
  StateStore store(dir + "/" + std::string(kStateDirName) + "/" + stateKey(config));
  PersistentState state = loadOrCreateState(store);
  auto dik = EcKey::fromDer(state.dikDer);
  check(dik.has_value(), "device identity key unusable");
  Cert device = makeCert("Hexra HSM " + serial, dik->get(), issuing.cert.get(), issuing.key.get(), false,
                         static_cast<long>(1000 + state.generations));
  std::string path = pkiDir + "/device-" + serial + ".der";
  writeFileAtomic(path, text(der(device.get())));
  return path;
}

}  // namespace hexra::sim::tolk
