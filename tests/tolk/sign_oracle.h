// Independent oracles for the signing tests: SHA-256 and HMAC-SHA-256 from
// OpenSSL, and an evidence v3 record laid out byte by byte as a device writes
// it (big-endian integers, payload info at the end).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace hexra::tolk_test::oracle {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hmac(const Bytes &key, const Bytes &msg) {
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &n);
  out.resize(n);
  return out;
}

inline Bytes sha256(const Bytes &msg) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(msg.data(), msg.size(), out.data());
  return out;
}

// The fields of an evidence v3 record; the defaults describe nothing in
// particular and are set by each test.
struct Evidence {
  std::string magic = "TOLK-EV3";
  std::uint8_t auth_mode = 0;
  std::uint8_t up_policy = 0;
  Bytes session_id = Bytes(16, 0);
  std::uint32_t session_sequence = 0;
  std::uint32_t uv_age_ms = 0;
  std::uint32_t uv_window_ms = 0;
  std::uint32_t up_age_ms = 0;
  std::uint32_t up_window_ms = 0;
  std::uint32_t sign_counter = 0;
  Bytes ask_pub_hash = Bytes(32, 0);
  Bytes payload_hash = Bytes(32, 0);
  Bytes payload_info;

  Bytes bytes() const {
    Bytes out(magic.begin(), magic.end());
    auto be32 = [&](std::uint32_t v) {
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    out.push_back(auth_mode);
    out.push_back(up_policy);
    out.insert(out.end(), session_id.begin(), session_id.end());
    be32(session_sequence);
    be32(uv_age_ms);
    be32(uv_window_ms);
    be32(up_age_ms);
    be32(up_window_ms);
    be32(sign_counter);
    out.insert(out.end(), ask_pub_hash.begin(), ask_pub_hash.end());
    out.insert(out.end(), payload_hash.begin(), payload_hash.end());
    out.insert(out.end(), payload_info.begin(), payload_info.end());
    return out;
  }
};

}  // namespace hexra::tolk_test::oracle
