// P-256 public keys given as 65-byte uncompressed points, and ECDSA
// P-256/SHA-256 signatures in the device's raw form: r then s, 32 bytes each,
// big-endian.
#pragma once

#include "client/openssl_ptr.h"
#include "client/secure_bytes.h"

namespace hexra::client::crypto {

inline constexpr std::size_t kP256PointLen = 65;
inline constexpr std::size_t kP256SignatureLen = 64;

// The key of a 65-byte uncompressed point (0x04, X, Y), checked to lie on the
// curve; null when the bytes are no such point.
PkeyPtr p256_point_key(ByteView point);

// Whether the raw signature verifies over `message` under `key`; false for a
// missing key or a signature that is not 64 bytes.
bool verify_raw(EVP_PKEY *key, ByteView message, ByteView signature);

}  // namespace hexra::client::crypto
