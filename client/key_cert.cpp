/*
 * Splits a certificate from its end into body and signature, decodes the body, and rebuilds the
 * signed message to check it. Parsing does not check the signature: a caller that needs it must
 * pass the result to key_certificate_verifies. The raw body bytes are kept beside the decoded
 * fields because the signature covers those exact bytes, not a re-encoding.
 */
#include "client/key_cert.h"

#include <algorithm>
#include <string_view>

#include "client/cbor_reader.h"
#include "client/hex.h"
#include "client/p256.h"

namespace hexra::client {
namespace {

constexpr std::string_view kDomain = "TOLK-AC1";
constexpr std::string_view kDidPrefix = "did:tevaro:";
constexpr std::uint64_t kKeyLabel = 1, kKeyPublic = 3, kKeyUserInfo = 6;

[[noreturn]] void fail(const std::string &what) { throw KeyCertError("key certificate: " + what); }

// The body's value under `key` as the wanted kind; nothing when absent.
template <typename T>
const T *member(const CborMap &map, std::uint64_t key) {
  // The first pair with this key decides. std::get throws on a key of another kind, so the caller
  // must have checked that all keys are unsigned integers.
  for (const auto &[k, v] : map) {
    if (std::get<std::uint64_t>(k.v) != key) continue;
    const T *value = std::get_if<T>(&v.v);
    if (value == nullptr) fail("body key " + std::to_string(key) + " has the wrong kind");
    return value;
  }
  return nullptr;
}

}  // namespace

KeyCertificate parse_key_certificate(ByteView certificate) {
  // Equality is refused too, so the body has at least one byte and the subtraction below cannot
  // wrap. A 200-byte certificate splits into 136 bytes of body and 64 of signature.
  if (certificate.size() <= crypto::kP256SignatureLen) {
    fail("too short to hold a body and a signature");
  }
  KeyCertificate cert;
  const ByteView body = certificate.first(certificate.size() - crypto::kP256SignatureLen);
  cert.body.assign(body.begin(), body.end());
  const ByteView sig = certificate.last(crypto::kP256SignatureLen);
  cert.signature.assign(sig.begin(), sig.end());

  CborValue decoded;
  try {
    decoded = cbor_decode(body).first;
  } catch (const CborError &e) {
    fail(e.what());
  }
  const auto *map = std::get_if<std::shared_ptr<CborMap>>(&decoded.v);
  if (map == nullptr) fail("body is not a CBOR map");
  // Must run before the member lookups, which rely on it.
  for (const auto &[key, value] : **map) {
    if (!std::holds_alternative<std::uint64_t>(key.v)) fail("body key is not an unsigned integer");
  }
  if (const auto *label = member<std::string>(**map, kKeyLabel)) cert.label = *label;
  if (const auto *pub = member<Bytes>(**map, kKeyPublic)) cert.public_key = *pub;
  if (const auto *info = member<Bytes>(**map, kKeyUserInfo)) cert.user_info = *info;
  // An absent key 3 leaves the field empty, so this one test catches both a missing key and a
  // wrong length.
  if (cert.public_key.size() != crypto::kP256PointLen) {
    fail("body holds no 65-byte public key (key 3)");
  }
  return cert;
}

Bytes key_certificate_message(const KeyCertificate &cert) {
  Bytes message(kDomain.size() + cert.body.size());
  std::copy(kDomain.begin(), kDomain.end(), message.begin());
  std::copy(cert.body.begin(), cert.body.end(),
            message.begin() + static_cast<std::ptrdiff_t>(kDomain.size()));
  return message;
}

bool key_certificate_verifies(const KeyCertificate &cert, ByteView dik_public_key) {
  const crypto::PkeyPtr dik = crypto::p256_point_key(dik_public_key);
  // A point that was refused gives a null key, and the short circuit returns false before it is
  // used.
  return dik && crypto::verify_raw(dik.get(), key_certificate_message(cert), cert.signature);
}

std::string did_text(ByteView did) { return std::string(kDidPrefix) + to_hex(did); }

std::optional<std::string> bound_did(const KeyCertificate &cert) {
  // User info of 87 bytes yields nothing even though it could hold a DID; longer than 88 is
  // accepted and the rest ignored.
  if (!cert.user_info || cert.user_info->size() < kBindingLen) return std::nullopt;
  return did_text(ByteView(*cert.user_info).first(kDidLen));
}

}  // namespace hexra::client
