#include "features/engine/ccm.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

namespace hexra::sim::engine {

namespace {

constexpr std::size_t kNonceMin = 7;
constexpr std::size_t kNonceMax = 13;
constexpr std::size_t kTagMin = 4;
constexpr std::size_t kTagMax = 16;
constexpr std::uint8_t kAdataFlag = 0x40;

// value as `count` bytes big-endian at out.
void put_big_endian(std::uint64_t value, std::size_t count, std::uint8_t *out) {
  for (std::size_t i = count; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

CcmStream::CcmStream(BlockFunction cipher, std::span<const std::uint8_t> nonce,
                     std::uint64_t associated_length, std::uint64_t payload_length,
                     std::size_t tag_length, bool encrypt)
    : cipher_(std::move(cipher)),
      encrypt_(encrypt),
      tag_length_(tag_length),
      associated_left_(associated_length),
      payload_left_(payload_length),
      counter_bytes_(15 - std::min(nonce.size(), kNonceMax)) {
  if (nonce.size() < kNonceMin || nonce.size() > kNonceMax || tag_length < kTagMin ||
      tag_length > kTagMax || tag_length % 2 != 0 ||
      (counter_bytes_ < 8 && payload_length >> (8 * counter_bytes_) != 0)) {
    throw Refusal{st::kBadLength};
  }
  // B0: flags (associated data present, tag length, counter field size),
  // nonce, payload length.
  std::array<std::uint8_t, kBlock> b0{};
  b0[0] = static_cast<std::uint8_t>((associated_length != 0 ? kAdataFlag : 0) |
                                    (tag_length - 2) / 2 << 3 | (counter_bytes_ - 1));
  std::copy(nonce.begin(), nonce.end(), b0.begin() + 1);
  put_big_endian(payload_length, counter_bytes_, b0.data() + 1 + nonce.size());
  absorb(b0);
  // Counter block 0 masks the tag; the payload's keystream starts at 1.
  counter_[0] = static_cast<std::uint8_t>(counter_bytes_ - 1);
  std::copy(nonce.begin(), nonce.end(), counter_.begin() + 1);
  cipher_.apply(counter_.data(), tag_mask_.data());
  // The associated data's length: 2 bytes below 2^16 - 2^8, else ff fe and
  // 4 bytes below 2^32, else ff ff and 8 bytes.
  if (associated_length != 0) {
    std::array<std::uint8_t, 10> encoded{};
    std::size_t size = 2;
    if (associated_length < 0xFF00) {
      put_big_endian(associated_length, 2, encoded.data());
    } else if (associated_length >> 32 == 0) {
      encoded[0] = 0xFF;
      encoded[1] = 0xFE;
      put_big_endian(associated_length, 4, encoded.data() + 2);
      size = 6;
    } else {
      encoded[0] = 0xFF;
      encoded[1] = 0xFF;
      put_big_endian(associated_length, 8, encoded.data() + 2);
      size = 10;
    }
    absorb(std::span(encoded).first(size));
  }
}

CcmStream::~CcmStream() {
  OPENSSL_cleanse(mac_.data(), mac_.size());
  OPENSSL_cleanse(keystream_.data(), keystream_.size());
  OPENSSL_cleanse(tag_mask_.data(), tag_mask_.size());
}

void CcmStream::absorb(std::span<const std::uint8_t> data) {
  for (std::uint8_t byte : data) {
    mac_[mac_fill_++] ^= byte;
    if (mac_fill_ == kBlock) {
      cipher_.apply(mac_.data(), mac_.data());
      mac_fill_ = 0;
    }
  }
}

// Zero padding to the block: what is left of the block stays as it is.
void CcmStream::close_mac_block() {
  if (mac_fill_ != 0) {
    cipher_.apply(mac_.data(), mac_.data());
    mac_fill_ = 0;
  }
}

void CcmStream::begin_payload() {
  if (in_payload_) {
    return;
  }
  if (associated_left_ != 0) {
    throw Refusal{st::kOutOfOrder};
  }
  close_mac_block();
  in_payload_ = true;
}

std::uint8_t CcmStream::keystream_byte() {
  if (keystream_used_ == kBlock) {
    for (std::size_t i = kBlock; i-- > kBlock - counter_bytes_;) {
      if (++counter_[i] != 0) break;
    }
    cipher_.apply(counter_.data(), keystream_.data());
    keystream_used_ = 0;
  }
  return keystream_[keystream_used_++];
}

void CcmStream::associate(std::span<const std::uint8_t> data) {
  if (in_payload_ || data.size() > associated_left_) {
    throw Refusal{st::kOutOfOrder};
  }
  absorb(data);
  associated_left_ -= data.size();
}

Bytes CcmStream::crypt(std::span<const std::uint8_t> data) {
  if (data.size() > payload_left_ || (!in_payload_ && associated_left_ != 0)) {
    throw Refusal{st::kOutOfOrder};
  }
  begin_payload();
  Bytes out(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[i] = data[i] ^ keystream_byte();
    std::uint8_t plain = encrypt_ ? data[i] : out[i];
    absorb(std::span(&plain, 1));
  }
  payload_left_ -= data.size();
  return out;
}

Bytes CcmStream::tag() {
  begin_payload();
  if (payload_left_ != 0) {
    throw Refusal{st::kOutOfOrder};
  }
  close_mac_block();
  Bytes tag(tag_length_);
  for (std::size_t i = 0; i < tag_length_; ++i) tag[i] = mac_[i] ^ tag_mask_[i];
  return tag;
}

}  // namespace hexra::sim::engine
