// P-256 keys from PEM files, and ECDSA P-256/SHA-256 signatures in the raw
// 64-byte form (r then s, 32 bytes each, big-endian) that the HSM uses.
#pragma once

#include <string>

#include "client/openssl_ptr.h"
#include "client/p256.h"
#include "client/secure_bytes.h"

namespace hexra::tolk_tool {

using client::crypto::p256_point_key;
using client::crypto::PkeyPtr;
using client::crypto::verify_raw;

// A P-256 private key from a PEM file (PKCS#8 or SEC 1). UsageError when the
// file cannot be read or holds no P-256 private key.
PkeyPtr load_private_key(const std::string &path);

// A P-256 public key from a PEM file: a public key, or a private key whose
// public half is taken. UsageError as above.
PkeyPtr load_public_key(const std::string &path);

// The 65-byte uncompressed point of a P-256 key.
client::Bytes public_point(EVP_PKEY *key);

// A raw r‖s signature (the form verify_raw checks).
client::Bytes sign_raw(EVP_PKEY *key, client::ByteView message);

}  // namespace hexra::tolk_tool
