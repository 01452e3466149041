// HMAC-SHA-256 from OpenSSL: an oracle independent of the library's own code,
// for the MACs a request must carry.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <vector>

namespace hexra::tolk_test {

inline std::vector<std::uint8_t> hmac_sha256(const std::vector<std::uint8_t> &key,
                                             const std::vector<std::uint8_t> &msg) {
  std::vector<std::uint8_t> out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &n);
  out.resize(n);
  return out;
}

// The token MAC a privileged request carries: HMAC(token, one byte `sub`).
inline std::vector<std::uint8_t> token_mac(const std::vector<std::uint8_t> &token,
                                           std::uint8_t sub) {
  return hmac_sha256(token, {sub});
}

}  // namespace hexra::tolk_test
