// Request flows of the TOLK tests: PIN set-up and verification, key
// management, certificate reads, and the numbers of sub-commands and statuses.
#pragma once

#include <string>

#include "tolk_host.h"

namespace tolk_flows {

using namespace tolk_host;

// Wraps the TOLK requests that tests repeat, and names the numbers they send and expect. A flow
// builds a CBOR map, passes it to exchange and reads the reply by key. PIN verification, plain or
// encrypted under an Agreement, yields a token; manage sends an HMAC made with it instead of the
// token itself. Reply::status() throws when the frame failed, as the reply then has no keys.
enum : std::uint8_t {
  GET_INFO = 1,
  // Values count on from GET_INFO, so ASK_MANAGE is 10; a new name in the middle would shift all
  // those after it.
  DEVICE_INIT,
  CERT_INJECT_FACTORY,
  CERT_INJECT_ORG,
  CERT_READ,
  AUTH_SETUP,
  AUTH_UPDATE,
  UV_AUTHENTICATE,
  GET_KEY_AGREEMENT,
  ASK_MANAGE,
  ASK_LIST,
  ASK_GET_INFO,
  ASK_ATTESTATION,
  DIK_ATTESTATION,
  GET_COUNTER,
  ASK_SIGN,
  DIK_PUBKEY_READ,
  CERT_INJECT_CHAIN,
  CERT_CHAIN_LOCK,
  CERT_CHAIN_STATUS
};
// 64 bits wide like Reply::status(), so both sides of a comparison have the same type.
enum : std::uint64_t {
  OK = 0,
  UP_REQUIRED = 2,
  UV_REQUIRED = 3,
  UV_LOCKED = 4,
  UV_NOT_SET = 5,
  ASK_NOT_FOUND = 6,
  ASK_DISABLED = 7,
  ASK_EXISTS = 8,
  CERT_INVALID = 9,
  CERT_SLOT_USED = 10,
  STORAGE_FULL = 11,
  INVALID_PARAM = 12,
  USER_ACTION_TIMEOUT = 13,
  UV_ALREADY_SET = 14,
  SESSION_EXPIRED = 15,
  SESSION_SEQUENCE = 16,
  CERT_LOCKED = 17,
  CHAIN_INCOMPLETE = 18,
  REQUEST_HMAC = 128
};

// PINs travel as SHA-256 digests. Their 32 bytes are two whole AES blocks, which encrypted_verify
// needs.
inline const Bytes kPin = sha256(B("1234"));
inline const Bytes kWrongPin = sha256(B("0000"));

inline Bytes u32be(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

inline std::uint32_t be32(const Bytes &b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) << 24 | static_cast<std::uint32_t>(b[off + 1]) << 16 |
         static_cast<std::uint32_t>(b[off + 2]) << 8 | b[off + 3];
}

// The device returns r and s under separate keys; verify takes them joined and accepts only 64
// bytes.
inline Bytes sig_of(const Reply &r, std::uint64_t kr, std::uint64_t ks) {
  return cat({r.bytes(kr), r.bytes(ks)});
}

// A failed ASSERT leaves only this helper, not the calling test.
inline void set_pin() {
  ASSERT_EQ(exchange(AUTH_SETUP, cb::map({{1, cb::bytes(kPin)}})).status(), OK);
}

inline Bytes plain_token(const Bytes &pin = kPin) {
  Reply r = exchange(UV_AUTHENTICATE, cb::map({{1, cb::bytes(pin)}}));
  EXPECT_EQ(r.status(), OK);
  // Without a token in the reply the result is empty, so the test goes on after the recorded
  // failure.
  return r.has(1) ? r.bytes(1) : Bytes{};
}

// One key agreement: the device's key, the host's, and the shared secret.
struct Agreement {
  HostKey host;
  Bytes secret;
  Agreement() {
    Reply r = exchange(GET_KEY_AGREEMENT, {});
    EXPECT_EQ(r.status(), OK);
    secret = host.agree(r.bytes(1));
  }
  // The shared secret is never used as the AES key itself; the info string must match the device's
  // byte for byte.
  Bytes key() const { return hkdf(secret, "TOLK-uv-aes-v2"); }
};

// PIN verification over the single-key channel; the reply and the token.
inline Reply encrypted_verify(const Agreement &a, const Bytes &pin, Bytes *token) {
  Bytes iv = random(16);
  Reply r = exchange(UV_AUTHENTICATE, cb::map({{2, cb::bytes(a.host.pub())},
                                               {3, cb::bytes(iv)},
                                               {4, cb::bytes(aes(true, a.key(), iv, pin))}}));
  // The frame status is tested first because status() would throw on an empty reply. The device's
  // answer has its own IV under key 3, and *token stays untouched on any failure.
  if (r.frame_status == 0 && r.status() == OK && token) {
    *token = aes(false, a.key(), r.bytes(3), r.bytes(4));
  }
  return r;
}

inline Reply manage(const Bytes &token, const std::string &label, std::uint64_t action,
                    const Bytes &user_info = {}) {
  // Key 5 is left out when there is no user info, so an empty string under that key cannot be sent
  // this way.
  if (user_info.empty()) {
    return exchange(ASK_MANAGE, cb::map({{1, cb::bytes(token_mac(token, ASK_MANAGE))},
                                         {2, cb::text(label)},
                                         {3, cb::u(action)},
                                         {4, cb::u(1)}}));
  }
  return exchange(ASK_MANAGE, cb::map({{1, cb::bytes(token_mac(token, ASK_MANAGE))},
                                       {2, cb::text(label)},
                                       {3, cb::u(action)},
                                       {4, cb::u(1)},
                                       {5, cb::bytes(user_info)}}));
}

inline Bytes dik_pub() { return exchange(DIK_PUBKEY_READ, {}).bytes(1); }

inline Bytes read_cert(std::uint64_t slot, const std::string &label = "") {
  Bytes out;
  for (;;) {
    // Only slot 3 is addressed by label as well. Key 3 is the offset of the next piece, which is
    // the number of bytes collected so far.
    Bytes req = slot == 3
                    ? cb::map({{1, cb::u(slot)}, {2, cb::text(label)}, {3, cb::u(out.size())}})
                    : cb::map({{1, cb::u(slot)}, {3, cb::u(out.size())}});
    Reply r = exchange(CERT_READ, req);
    // An error in a later piece drops what was already read, so a caller gets no partial
    // certificate.
    if (r.status() != OK) return {};
    EXPECT_LE(r.bytes(2).size(), 384u);
    out.insert(out.end(), r.bytes(2).begin(), r.bytes(2).end());
    // Key 1 holds the total length. With full pieces, 900 bytes arrive as 384, 384 and 132 from
    // offsets 0, 384 and 768; an empty piece also ends the loop, which would otherwise repeat the
    // same offset forever.
    if (out.size() >= r.u(1) || r.bytes(2).empty()) return out;
  }
}

}  // namespace tolk_flows
