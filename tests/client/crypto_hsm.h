// A fake HSM that really runs its side of the user-verification channel with
// OpenSSL: ephemeral P-256 key agreement, HKDF-SHA-256, AES-256-CBC. It
// answers through a FakeLibrary, standing in for both the library and the
// device behind it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "client/secure_bytes.h"
#include "fake_library.h"

namespace hexra::client::test {

// HKDF-SHA-256 with a 32-byte zero salt and one expand block, from HMAC.
Bytes hkdf_zero_salt(ByteView ikm, std::string_view info);
Bytes sha256_of(std::string_view text);
Bytes aes_cbc(ByteView key, ByteView iv, ByteView in, bool encrypt);

class CryptoHsm {
 public:
  explicit CryptoHsm(FakeLibrary &lib);
  ~CryptoHsm();
  CryptoHsm(const CryptoHsm &) = delete;
  CryptoHsm &operator=(const CryptoHsm &) = delete;

  Bytes pin_hash;  // empty: no PIN set
  Bytes token;     // the UV token the device issues
  std::uint32_t retries = 8;
  std::uint8_t sign_policies = SIGN_POLICY_DIRECT | SIGN_POLICY_CACHED | SIGN_POLICY_NONE;
  SessionOptionsT last_options{};
  std::string last_label;
  Bytes bad_public_key;  // when set, key agreement answers this instead

 private:
  Bytes ecdh(const std::uint8_t *host_pub) const;
  Bytes single_key(const std::uint8_t *host_pub) const;
  Bytes decrypt_pin(ByteView key, const std::uint8_t *iv, const std::uint8_t *enc) const;

  EVP_PKEY *key_ = nullptr;
};

}  // namespace hexra::client::test
