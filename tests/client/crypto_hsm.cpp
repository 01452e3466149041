/*
 * Plays the HSM in memory for the client tests. The constructor installs lambdas as the entry
 * points of a FakeLibrary, and they share the PIN hash, token, retry count and current key pair
 * held in CryptoHsm. A key agreement must come first, because the PIN commands derive their AES
 * key from the pair it leaves behind. They then decrypt the PIN hash, compare or store it, and,
 * when authenticating, return the token encrypted. A refusal by the device is reported through *st
 * while the call itself returns 0.
 */
#include "crypto_hsm.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace hexra::client::test {
namespace {

// Turns a failed OpenSSL step into an exception, so that a broken test setup is not mistaken for a
// device status.
void require(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test HSM: ") + what);
}

// HMAC-SHA-256 output is always 32 bytes, so the buffer has a fixed size and the returned length
// is not needed.
Bytes hmac(ByteView key, ByteView msg) {
  Bytes out(32);
  unsigned int len = 0;
  require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
               out.data(), &len) != nullptr,
          "HMAC");
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  require(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "RAND_bytes");
  return out;
}

}  // namespace

// Extract, then a single expand step: PRK = HMAC(salt, ikm), and the result is HMAC(PRK, info ||
// 0x01). One SHA-256 block is already the 32 bytes an AES-256 key needs, so there is no second
// round.
Bytes hkdf_zero_salt(ByteView ikm, std::string_view info) {
  const Bytes salt(32, 0);
  const Bytes prk = hmac(salt, ikm);
  Bytes msg(info.begin(), info.end());
  msg.push_back(0x01);
  return hmac(prk, msg);
}

Bytes sha256_of(std::string_view text) {
  Bytes out(32);
  require(EVP_Digest(text.data(), text.size(), out.data(), nullptr, EVP_sha256(), nullptr) == 1,
          "SHA-256");
  return out;
}

// Padding is off, so the input must be a multiple of 16 bytes and the output has the same length:
// 32 bytes in, 32 out. Any other length makes the final step fail and require() throw.
Bytes aes_cbc(ByteView key, ByteView iv, ByteView in, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Leaves a spare block beyond the input for EVP_CipherUpdate; the resize below trims it to the
  // bytes written.
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) ==
          1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
  // Freed before the check, because require() may throw.
  EVP_CIPHER_CTX_free(ctx);
  require(ok, "AES-256-CBC");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// The token is drawn once and stays the same for the life of the object, so tests can compare
// against it. Most handlers capture this, so the object must stay in place and outlive every call
// made through lib.
CryptoHsm::CryptoHsm(FakeLibrary &lib) : token(random_bytes(32)) {
  lib.hexra_tolk_get_session_capabilities.fn = [this](SessionCapabilitiesT *caps,
                                                      tolk_status_t *st) {
    caps->sign_policies = sign_policies;
    *st = 0;
    return 0u;
  };
  lib.hexra_tolk_get_key_agreement.fn = [this](std::uint8_t *pub, tolk_status_t *st) {
    // Each agreement replaces the key pair, so a host key agreed earlier no longer leads to the
    // same secret. On the first call key_ is null, which EVP_PKEY_free accepts.
    EVP_PKEY_free(key_);
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    std::size_t len = 0;
    // An uncompressed P-256 point is 65 bytes: the 0x04 prefix and two 32-byte coordinates.
    require(
        key_ != nullptr &&
            EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, pub, 65, &len) == 1 &&
            len == 65,
        "device key");
    // Overwrites the real key only in the answer; key_ stays valid. The replacement may be at most
    // 65 bytes, the size of the caller's buffer.
    if (!bad_public_key.empty()) std::copy(bad_public_key.begin(), bad_public_key.end(), pub);
    *st = 0;
    return 0u;
  };
  lib.hexra_tolk_auth_setup_enc.fn = [this](const std::uint8_t *host_pub, const std::uint8_t *iv,
                                            const std::uint8_t *enc, tolk_status_t *st) {
    // The hash of an empty PIN is 32 bytes long, so an empty pin_hash can only mean that no PIN
    // has been set.
    if (!pin_hash.empty()) {
      *st = TOLK_UV_ALREADY_SET;
      return 0u;
    }
    pin_hash = decrypt_pin(single_key(host_pub), iv, enc);
    *st = 0;
    return 0u;
  };
  lib.hexra_tolk_uv_authenticate_enc.fn = [this](const std::uint8_t *host_pub,
                                                 const std::uint8_t *iv, const std::uint8_t *enc,
                                                 std::uint8_t *token_iv, std::uint8_t *token_enc,
                                                 std::uint32_t *retries_out, tolk_status_t *st) {
    // One derived key serves both directions: it opens the incoming PIN hash and encrypts the
    // token sent back.
    const Bytes key = single_key(host_pub);
    // A wrong host key ends up here as well, since it decrypts to some other 32 bytes. With no PIN
    // set nothing can match. A later success does not restore the count.
    if (decrypt_pin(key, iv, enc) != pin_hash) {
      *retries_out = --retries;
      *st = TOLK_UV_REQUIRED;
      return 0u;
    }
    const Bytes fresh_iv = random_bytes(16);
    const Bytes sealed = aes_cbc(key, fresh_iv, token, true);
    std::copy(fresh_iv.begin(), fresh_iv.end(), token_iv);
    std::copy(sealed.begin(), sealed.end(), token_enc);
    *retries_out = retries;
    *st = 0;
    return 0u;
  };
  lib.hexra_tolk_auth_update_enc.fn = [this](const std::uint8_t *uv_token,
                                             const std::uint8_t *host_pub, const std::uint8_t *iv,
                                             const std::uint8_t *enc, tolk_status_t *st) {
    // The old PIN is not asked for here; holding the token is the proof. It is checked before the
    // new hash is decrypted, so a refused call leaves pin_hash as it was.
    if (!std::equal(token.begin(), token.end(), uv_token)) {
      *st = TOLK_UV_REQUIRED;
      return 0u;
    }
    pin_hash = decrypt_pin(single_key(host_pub), iv, enc);
    *st = 0;
    return 0u;
  };
  // Depends only on the shared secret and so captures nothing. The two info strings give unrelated
  // keys from the same secret, and the session handler below must use the same strings to arrive
  // at the same keys.
  lib.hexra_tolk_derive_session_keys.fn = [](const std::uint8_t *shared, std::uint8_t *k_enc,
                                             std::uint8_t *k_mac) {
    const ByteView secret(shared, 32);
    const Bytes enc = hkdf_zero_salt(secret, "TOLK-uv-enc-v3");
    const Bytes mac = hkdf_zero_salt(secret, "TOLK-uv-mac-v3");
    std::copy(enc.begin(), enc.end(), k_enc);
    std::copy(mac.begin(), mac.end(), k_mac);
    return 0u;
  };
  lib.hexra_tolk_uv_authenticate_session_enc.fn =
      [this](const std::uint8_t *host_pub, const std::uint8_t *iv, const std::uint8_t *enc,
             const std::uint8_t *k_mac, const SessionOptionsT *options, SessionResponseT *response,
             tolk_status_t *st) {
        // Recorded before any check, so a test sees the options of refused attempts too.
        last_options = *options;
        last_label = options->ask_label;
        const Bytes secret = ecdh(host_pub);
        const Bytes k_enc = hkdf_zero_salt(secret, "TOLK-uv-enc-v3");
        // Compared before the PIN, so a mismatch in the derived keys gets its own status and costs
        // no retry.
        if (!std::equal(k_mac, k_mac + 32, hkdf_zero_salt(secret, "TOLK-uv-mac-v3").begin())) {
          *st = TOLK_DEV_REQUEST_HMAC;
          return 0u;
        }
        if (decrypt_pin(k_enc, iv, enc) != pin_hash) {
          response->retries_remaining = --retries;
          *st = TOLK_UV_REQUIRED;
          return 0u;
        }
        const Bytes fresh_iv = random_bytes(16);
        const Bytes sealed = aes_cbc(k_enc, fresh_iv, token, true);
        std::copy(fresh_iv.begin(), fresh_iv.end(), response->token_iv);
        std::copy(sealed.begin(), sealed.end(), response->token_enc);
        response->retries_remaining = retries;
        // Numbering starts at 1, and the requested policy and UP window are granted unchanged,
        // which lets tests predict the session's fields.
        response->initial_sequence = 1;
        response->effective_uv_window_ms = UV_SESSION_DEFAULT_MS;
        response->effective_up_policy = options->requested_up_policy;
        response->effective_up_window_ms = options->requested_up_window_ms;
        *st = 0;
        return 0u;
      };
  lib.hexra_tolk_sign_session_init.fn = [](SignSessionT *session, const std::uint8_t *uv_token,
                                           const SessionOptionsT *options,
                                           const SessionResponseT *response) {
    *session = SignSessionT{};
    // The session takes its token from the caller, so it matches the device's token only if the
    // client decrypted the response correctly.
    std::copy(uv_token, uv_token + 32, session->token);
    std::strncpy(session->ask_label, options->ask_label, ASK_LABEL_MAX);
    session->next_sequence = response->initial_sequence;
    session->up_policy = response->effective_up_policy;
    session->up_window_ms = response->effective_up_window_ms;
    return 0u;
  };
}

CryptoHsm::~CryptoHsm() { EVP_PKEY_free(key_); }

// Computes the shared secret from the current device key and the host's 65-byte point. It needs an
// earlier key agreement, since key_ is null until then.
Bytes CryptoHsm::ecdh(const std::uint8_t *host_pub) const {
  Bytes encoded(host_pub, host_pub + 65);
  char group[] = "prime256v1";
  // The parameters only point at group and encoded, so both must live until the import is done. A
  // length of 0 tells OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX *import = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY *peer = nullptr;
  const bool imported = EVP_PKEY_fromdata_init(import) == 1 &&
                        EVP_PKEY_fromdata(import, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(import);
  require(imported, "host key import");
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  Bytes secret(32);
  std::size_t len = secret.size();
  // The P-256 shared secret is the 32-byte x coordinate; the length check makes sure the whole
  // buffer was filled.
  const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, secret.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  require(ok, "ECDH");
  return secret;
}

// The key for the commands outside a signing session. Its info string must equal the one the
// client uses, or every PIN would decrypt to the wrong hash.
Bytes CryptoHsm::single_key(const std::uint8_t *host_pub) const {
  return hkdf_zero_salt(ecdh(host_pub), "TOLK-uv-aes-v2");
}

// The raw pointers carry no length, so the sizes are fixed here: a 16-byte IV and the 32-byte
// encrypted hash. The result is the PIN's SHA-256, not the PIN.
Bytes CryptoHsm::decrypt_pin(ByteView key, const std::uint8_t *iv, const std::uint8_t *enc) const {
  return aes_cbc(key, ByteView(iv, 16), ByteView(enc, 32), false);
}

}  // namespace hexra::client::test
