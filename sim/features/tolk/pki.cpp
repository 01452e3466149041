/*
 * Builds a chain of three demo CAs and a device certificate over the device's DIK.
 * provision_demo_pki obtains the CAs from the root down, each one signed by the one before, then
 * loads or creates the device state and has the issuing CA certify its DIK. Stored CAs are read
 * back, while the device certificate is made anew on each run. Failed OpenSSL steps go through
 * check, which throws, and the owning pointers then release what was built so far.
 */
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
#include "features/tolk/machine.h"
#include "state_store.h"

namespace hexra::sim::tolk {

namespace {

// One deleter for all three OpenSSL types; the overload is picked by the pointer's type.
struct Free {
  void operator()(X509 *x) const { X509_free(x); }
  void operator()(X509_EXTENSION *x) const { X509_EXTENSION_free(x); }
  void operator()(BIO *b) const { BIO_free(b); }
};
using Cert = std::unique_ptr<X509, Free>;

// Comes to 630,720,000 seconds, which still fits a 32-bit long. Leap days are not counted, so the
// period ends about five days short of twenty calendar years.
constexpr long kValidSeconds = 20L * 365 * 24 * 3600;

void check(bool ok, const char *what) {
  if (!ok) {
    throw std::runtime_error(std::string("certificate: ") + what);
  }
}

std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes der(X509 *cert) {
  unsigned char *out = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself. It has to be released with
  // OPENSSL_free, after the copy is taken.
  int len = i2d_X509(cert, &out);
  check(len > 0, "DER encoding");
  Bytes bytes(out, out + len);
  OPENSSL_free(out);
  return bytes;
}

// d2i_X509 moves the pointer it is given, hence the local p. Bytes that do not parse yield a null
// Cert, which the caller has to check.
Cert from_der(const std::string &bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
}

std::string pem(X509 *cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM encoding");
  char *data = nullptr;
  // The data pointer leads into the BIO's own memory, so the string is copied out before the BIO
  // is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string key_pem(EVP_PKEY *key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are passed, so the key is written as unencrypted PEM, which
  // key_from_pem can read back without a prompt.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key encoding");
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Pkey key_from_pem(const std::string &text) {
  // The BIO reads the text in place without copying it, so the text must outlive it. A failed read
  // gives a null Pkey, left to the caller to check.
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return Pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The context supplies the certificates that values such as "hash" and "keyid:always" are computed
// from. X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it at
// the end.
void add_extension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A certificate for `subject_key` named `cn`, signed by issuer_key; self-signed
// when issuer is null.
Cert make_cert(const std::string &cn, EVP_PKEY *subject_key, X509 *issuer, EVP_PKEY *issuer_key,
               bool ca, long serial_number) {
  Cert cert(X509_new());
  check(cert != nullptr, "allocation");
  // This points into the certificate, so adding entries to it fills in the subject directly.
  X509_NAME *name = X509_get_subject_name(cert.get());
  // Version 2 is the encoding of X.509 v3, which extensions require. The && chain runs left to
  // right, and that order matters for a self-signed certificate: its issuer name is copied from
  // name, which must already hold O and CN. Validity starts an hour back, so a verifier whose
  // clock is slightly slow still accepts the certificate.
  check(X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial_number) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("Hexra demo PKI"),
                                       -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
            X509_set_pubkey(cert.get(), subject_key) == 1,
        "fields");
  // A self-signed certificate serves as its own issuer when the extensions are built.
  X509 *signer = issuer ? issuer : cert.get();
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
  }
  // Hashes the subject's public key, so it must come after X509_set_pubkey.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // "keyid:always" fails if the issuer has no subject key identifier; certificates made here have
  // one. The root has no issuer above it and goes without this extension.
  if (issuer) {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions; a later change
  // would invalidate it.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

struct Authority {
  Cert cert;
  Pkey key;
};

// The CA stored under `base` in dir, made (and signed by parent) when missing.
Authority authority(const std::string &dir, const std::string &base, const std::string &cn,
                    const Authority *parent, long serial_number) {
  auto cert_text = read_file(dir + "/" + base + ".der");
  auto key_text = read_file(dir + "/" + base + ".key");
  // A CA is reused only if both files are there; with either one missing, a new pair is made and
  // both are written. Files that exist but do not parse throw and are left as they are.
  if (cert_text && key_text) {
    Authority existing{from_der(*cert_text), key_from_pem(*key_text)};
    check(existing.cert && existing.key, "stored CA unreadable");
    return existing;
  }
  EcKey key = EcKey::generate();
  // The copy gives the Authority a key of its own, because the EcKey goes away when this function
  // returns.
  Pkey owned(EVP_PKEY_dup(key.get()));
  check(owned != nullptr, "key copy");
  // Without a parent the new key signs its own certificate, which is how the root is made.
  Cert cert = make_cert(cn, owned.get(), parent ? parent->cert.get() : nullptr,
                        parent ? parent->key.get() : owned.get(), true, serial_number);
  // On a first run the key is written before the certificate, so stopping between the two leaves a
  // key alone and the next run starts the pair again.
  write_file_atomic(dir + "/" + base + ".key", key_pem(owned.get()));
  write_file_atomic(dir + "/" + base + ".der", text(der(cert.get())));
  if (!parent) {
    write_file_atomic(dir + "/" + base + ".pem", pem(cert.get()));
  }
  return {std::move(cert), std::move(owned)};
}

}  // namespace

std::string provision_demo_pki(const std::string &dir, const std::string &serial) {
  std::string pki_dir = dir + "/pki";
  std::filesystem::create_directories(pki_dir);
  // Each CA is passed by address as the parent of the next, so the order is fixed: root,
  // intermediate, issuing.
  Authority root = authority(pki_dir, "root-ca", "Hexra Demo Root CA", nullptr, 1);
  Authority inter = authority(pki_dir, "inter-ca", "Hexra Demo Intermediate CA", &root, 2);
  Authority issuing = authority(pki_dir, "issuing-ca", "Hexra Demo Issuing CA", &inter, 3);

  DeviceConfig config;
  config.serial = serial;
  config.name = serial;
  // The serial becomes part of the certificate's file name, where a '/' would lead to another
  // directory.
  if (serial.empty() || serial.find('/') != std::string::npos) {
    throw std::runtime_error("bad serial '" + serial + "'");
  }
  StateStore store(dir + "/" + std::string(kStateDirName) + "/" + state_key(config));
  // Writes the DIK to the store if there was none, so an engine opened on this store later uses
  // the key certified here.
  PersistentState state = load_or_create_state(store);
  auto dik = EcKey::from_der(state.dik_der);
  check(dik.has_value(), "device identity key unusable");
  Cert device = make_cert("Hexra HSM " + serial, dik->get(), issuing.cert.get(), issuing.key.get(),
                          false, static_cast<long>(1000 + state.generations));
  std::string path = pki_dir + "/device-" + serial + ".der";
  write_file_atomic(path, text(der(device.get())));
  return path;
}

}  // namespace hexra::sim::tolk
