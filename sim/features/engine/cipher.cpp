/*
 * Wraps OpenSSL's cipher contexts for the engines. A context comes keyed from start_cipher, takes
 * associated data before payload, and ends with cipher_final. Input a frame can cause to fail
 * becomes a Refusal or an empty optional, while an OpenSSL call that should have worked throws a
 * standard exception. BlockFunction uses the same start path to get a bare ECB block operation.
 */
#include "features/engine/cipher.h"

#include <memory>
#include <stdexcept>

namespace hexra::sim::engine {

namespace {

constexpr std::uint8_t kCipherAes = 0;
constexpr std::uint8_t kCipherSm4 = 1;

struct CipherFree {
  void operator()(EVP_CIPHER *cipher) const { EVP_CIPHER_free(cipher); }
};

// OpenSSL takes lengths as int, so the bound also keeps the cast lossless. Exceeding it is a
// caller's error, not a device status.
int length_int(std::size_t length) {
  if (length > 1024) {
    throw std::logic_error("cipher input longer than a frame holds");
  }
  return static_cast<int>(length);
}

}  // namespace

void check_cipher_id(std::uint8_t id) {
  if (id != kCipherAes && id != kCipherSm4) {
    throw Refusal{st::kUnknownId};
  }
}

std::string cipher_name(std::uint8_t id, std::size_t key_bytes, const char *mode) {
  check_cipher_id(id);
  if (id == kCipherSm4) {
    if (key_bytes != 16) {
      throw Refusal{st::kBadLength};
    }
    return std::string("SM4-") + mode;
  }
  if (key_bytes != 16 && key_bytes != 24 && key_bytes != 32) {
    throw Refusal{st::kBadLength};
  }
  return "AES-" + std::to_string(key_bytes * 8) + "-" + mode;
}

CipherCtx start_cipher(const std::string &name, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> iv, bool encrypt, std::size_t iv_length) {
  // Needed only until return, as the context keeps its own reference to the cipher.
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  if (!cipher) {
    throw Refusal{st::kUnknownId};
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int enc = encrypt ? 1 : 0;
  // Cipher and direction go in first without a key, because the IV length must be set before the
  // IV is loaded and the key length can be queried only now.
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, nullptr, nullptr, enc) == 1;
  if (ok && iv_length != 0) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, length_int(iv_length), nullptr) ==
         1;
  }
  // OpenSSL reads the key through a bare pointer, so a short span would be overread without this
  // comparison.
  if (!ok || static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != key.size() ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                        enc) != 1) {
    throw std::runtime_error(name + " cannot start");
  }
  return ctx;
}

Bytes cipher_update(EVP_CIPHER_CTX *ctx, std::span<const std::uint8_t> data) {
  // A block mode can release bytes held from earlier calls: 15 held plus 17 new give 32.
  Bytes out(data.size() + 2 * kBlock);
  int length = 0;
  if (!data.empty() &&
      EVP_CipherUpdate(ctx, out.data(), &length, data.data(), length_int(data.size())) != 1) {
    throw std::runtime_error("cipher update failed");
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The null output pointer is what marks the input as associated data.
void cipher_associate(EVP_CIPHER_CTX *ctx, std::span<const std::uint8_t> data) {
  int length = 0;
  if (!data.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &length, data.data(), length_int(data.size())) != 1) {
    throw std::runtime_error("associated data refused");
  }
}

// Success may yield zero bytes, so callers must test the optional, not the size.
std::optional<Bytes> cipher_final(EVP_CIPHER_CTX *ctx) {
  Bytes out(2 * kBlock);
  int length = 0;
  if (EVP_CipherFinal_ex(ctx, out.data(), &length) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

BlockFunction::BlockFunction(std::uint8_t id, std::span<const std::uint8_t> key, bool encrypt)
    : ctx_(start_cipher(cipher_name(id, key.size(), "ECB"), key, {}, encrypt)) {
  // With padding on, decryption would hold back the block and apply would see length 0.
  EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
}

void BlockFunction::apply(const std::uint8_t *in, std::uint8_t *out) const {
  int length = 0;
  if (EVP_CipherUpdate(ctx_.get(), out, &length, in, static_cast<int>(kBlock)) != 1 ||
      length != static_cast<int>(kBlock)) {
    throw std::runtime_error("block function failed");
  }
}

}  // namespace hexra::sim::engine
