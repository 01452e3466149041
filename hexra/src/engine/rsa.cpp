// Raw RSA (feature 7): the caller's modulus-sized operands travel one after
// the other, each frame naming their offsets; the client neither hashes nor
// pads.
#include <cstring>

#include "frames.h"
#include "hexra/engine.h"
#include "send.h"

namespace hexra::engine {
namespace {

struct Operands {
  const std::uint8_t *items[4];
  std::uint16_t count;
};

// Type, exponent, the operand offsets and the operands; the frame's total
// follows from the RSA type and the operands sent.
vorn_status_t send_rsa(const RsaFrame &f, std::uint32_t type, std::uint32_t e, const Operands &ops,
                       std::uint16_t reply, std::uint8_t **frame_out) noexcept {
  const std::uint16_t len = rsa_length(type);
  const Frame frame_shape{f.feature, f.sub, rsa_total(f, type, ops.count), reply};
  std::uint8_t *frame = begin_frame(frame_shape);
  put_u8(frame, f.type, type);
  put_u32(frame, f.exponent, e);
  if (has(f.extra_flag)) put_u8(frame, f.extra_flag, ops.count > f.count ? 1u : 0u);
  for (std::uint16_t i = 0; i < ops.count; ++i) {
    const auto at = static_cast<std::uint16_t>(f.operands + i * len);
    put_u16(frame, static_cast<std::uint16_t>(f.offsets + 2 * i), at);
    std::memcpy(frame + at, ops.items[i], len);
  }
  // Signing names the optional fourth operand's offset as 0 when it is absent.
  if (has(f.extra_flag) && ops.count == f.count) {
    put_u16(frame, static_cast<std::uint16_t>(f.offsets + 2 * f.count), 0);
  }
  *frame_out = frame;
  return exchange_frame(frame_shape, frame);
}

}  // namespace
}  // namespace hexra::engine

using namespace hexra::engine;

extern "C" {

vorn_status_t vorn_rsa_verify(const uint8_t *sig, uint32_t rsatype, const uint8_t *n, uint32_t e,
                              const uint8_t *msg) {
  if (sig == nullptr || n == nullptr || msg == nullptr || rsatype > VORN_RSA_TYPE_MAX) {
    return E_PARAM;
  }
  std::uint8_t *frame = nullptr;
  return send_rsa(kRsaVerify, rsatype, e, {{sig, n, msg, nullptr}, 3}, 8, &frame);
}

vorn_status_t vorn_rsa_sign(uint8_t *sig, uint32_t rsatype, const uint8_t *n, uint32_t e,
                            const uint8_t *d, const uint8_t *msg, const uint8_t *extra) {
  if (sig == nullptr || n == nullptr || d == nullptr || msg == nullptr ||
      rsatype > VORN_RSA_TYPE_MAX) {
    return E_PARAM;
  }
  const std::uint16_t len = rsa_length(rsatype);
  const Operands ops{{n, d, msg, extra}, static_cast<std::uint16_t>(extra != nullptr ? 4 : 3)};
  std::uint8_t *frame = nullptr;
  const vorn_status_t st = send_rsa(kRsaSign, rsatype, e, ops,
                                    static_cast<std::uint16_t>(len + kRsaSignReplyExtra), &frame);
  if (st != SUCCESS) return st;
  std::memcpy(sig, frame + kRsaSignResult, len);
  return SUCCESS;
}

}  // extern "C"
