// CCM (SP 800-38C) fed piece by piece. OpenSSL's CCM wants all data in one
// call, so the mode is built here on the block function: a CBC-MAC over the
// formatted block B0, the encoded associated-data length, the associated data
// and the payload (each zero-padded to a block), and a counter keystream whose
// block 0 masks the tag. Both lengths are fixed at the start and checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "features/engine/cipher.h"

namespace hexra::sim::engine {

class CcmStream {
 public:
  // Refuses (kBadLength) a nonce other than 7 to 13 bytes, a tag other than
  // 4 to 16 bytes of even length and a payload length the counter field
  // cannot count. `cipher` encrypts.
  CcmStream(BlockFunction cipher, std::span<const std::uint8_t> nonce,
            std::uint64_t associated_length, std::uint64_t payload_length, std::size_t tag_length,
            bool encrypt);
  CcmStream(const CcmStream &) = delete;
  CcmStream &operator=(const CcmStream &) = delete;
  ~CcmStream();

  // Associated data: kOutOfOrder once the payload began or past the announced length.
  void associate(std::span<const std::uint8_t> data);
  // Payload (the first call, also an empty one, ends the associated data,
  // which must be complete): returns as many bytes as it takes. kOutOfOrder
  // past the announced length.
  Bytes crypt(std::span<const std::uint8_t> data);
  // The tag (tag_length bytes) once both lengths are complete (kOutOfOrder).
  Bytes tag();
  std::size_t tag_length() const { return tag_length_; }

 private:
  void absorb(std::span<const std::uint8_t> data);
  void close_mac_block();
  void begin_payload();
  std::uint8_t keystream_byte();

  BlockFunction cipher_;
  bool encrypt_;
  std::size_t tag_length_;
  std::uint64_t associated_left_;
  std::uint64_t payload_left_;
  bool in_payload_ = false;
  std::size_t counter_bytes_;
  std::array<std::uint8_t, kBlock> mac_{};
  std::size_t mac_fill_ = 0;
  std::array<std::uint8_t, kBlock> counter_{};
  std::array<std::uint8_t, kBlock> keystream_{};
  std::size_t keystream_used_ = kBlock;
  std::array<std::uint8_t, kBlock> tag_mask_{};
};

}  // namespace hexra::sim::engine
