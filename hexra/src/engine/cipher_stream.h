// Cipher streams (the SP 800-38A modes, XTS, CCM, GCM, ChaCha20 and
// ChaCha20-Poly1305): the init payload, block buffering with output, the
// final with its tag, and the associated-data phases of the AEAD modes,
// written once for every family and driven by the family's frame layouts.
#pragma once

#include <cstdint>

#include "block_stream.h"
#include "frames.h"
#include "hexra/status.h"
#include "key_select.h"

namespace hexra::engine {

inline constexpr std::uint8_t kEncrypt = 1;
inline constexpr std::uint8_t kDecrypt = 0;
inline constexpr std::uint8_t kAssociatedData = 1;
inline constexpr std::uint8_t kPayload = 0;

// The frames of one family and what every one of its frames carries.
struct CipherStream {
  const CipherDataFrame &update;
  const CipherFinalFrame &final_frame;
  std::uint8_t mode;       // where the layouts have a mode byte
  std::uint8_t direction;  // kEncrypt or kDecrypt
};

// This call's output: written from `out` on, counted in *count.
struct Output {
  std::uint8_t *out;
  std::uint32_t *count;
};

// What an init sends; fields the layout lacks are not sent.
struct CipherInit {
  std::uint8_t mode = 0;
  std::uint8_t direction = kEncrypt;
  std::uint32_t cipher = 0;
  KeySelection key{};
  KeySelection key2{};               // XTS tweak key
  const std::uint8_t *iv = nullptr;  // IV, nonce or tweak
  std::uint32_t iv_len = 0;          // layouts with an IV flag take 16 bytes or none
  std::uint8_t mode_param = 0;
  std::uint64_t aad_len = 0;
  std::uint64_t payload_len = 0;
  std::uint32_t tag_len = 0;
  const std::uint8_t *ext = nullptr;  // 8 bytes
};

// Sends the init of layout `f`. The arguments must fit it (checked by the caller).
vorn_status_t send_cipher_init(const CipherInitFrame &f, const CipherInit &init) noexcept;

// The tag of a final: bytes sent in the final frame and/or the reply's tag
// copied out (encryption).
struct FinalTag {
  const std::uint8_t *send = nullptr;
  std::uint32_t send_len = 0;  // also the tag length field, where the layout has one
  std::uint8_t *receive = nullptr;
  std::uint32_t receive_len = 0;
};

// Feeds `in` in blocks (flag where the layout has one); the output of every
// reply is appended. Sets the output count to 0 first.
vorn_status_t cipher_update(const CipherStream &s, BlockBuffer b, Output o, const std::uint8_t *in,
                            std::uint32_t inlen) noexcept;

// Sends the held tail, then the final frame; appends both replies' output.
// Sets the output count to 0 first. Does not clear the context.
vorn_status_t cipher_final(const CipherStream &s, BlockBuffer b, Output o,
                           const FinalTag &tag) noexcept;

// The AEAD modes: the context's `phase` is 0 after init, 1 once associated
// data was fed, 2 once payload followed it.
struct AeadState {
  BlockBuffer b;
  std::uint32_t &phase;
};

// Associated data: whole blocks go out with flag 1, no output; E_PARAM in phase 2.
vorn_status_t aead_update_aad(const CipherStream &s, AeadState a, const std::uint8_t *in,
                              std::uint32_t inlen) noexcept;

// Payload: after associated data, its held tail goes out first and, for an
// input shorter than a block, an empty payload frame opens the payload phase.
vorn_status_t aead_update_payload(const CipherStream &s, AeadState a, Output o,
                                  const std::uint8_t *in, std::uint32_t inlen) noexcept;

// An AEAD update: associated data when `out` is null, payload otherwise
// (which needs `outlen`).
vorn_status_t aead_update(const CipherStream &s, AeadState a, std::uint8_t *out,
                          std::uint32_t *outlen, const std::uint8_t *in,
                          std::uint32_t inlen) noexcept;

// The final, opening the payload phase first when only associated data came.
vorn_status_t aead_final(const CipherStream &s, AeadState a, Output o,
                         const FinalTag &tag) noexcept;

}  // namespace hexra::engine
