// Forwarding a call to the device: what every forwarded call shares (the
// module state, the one lock, the frame buffer's clearing) and the request of
// one call, built and sent through the link's frame envelope.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "hexra/link.h"
#include "layouts.h"
#include "link/envelope.h"

extern "C" {
// 1 after a successful C_Initialize; nothing clears it.
HEXRA_API extern std::uint8_t isInitialised;
// The module's slot record: the second field is the slot id every slot call
// must name (set by C_GetSlotList from the device's answer).
struct hexra_p11_slot_ctx {
  std::uint32_t reserved;
  std::uint32_t slot_id;
};
HEXRA_API extern hexra_p11_slot_ctx gPkcs11_slot_ctx;
}

namespace hexra::p11 {

// One lock for the whole process: forwarded calls share the frame buffer,
// the module state and the held results.
std::mutex &module_lock() noexcept;

// Zeroes the whole shared frame buffer: what a call sent or received
// (plaintext, key values, attribute values, PINs) does not outlive it.
void clear_frame() noexcept;

// Runs `body` under the module lock and clears the frame buffer before the
// lock is released; nothing thrown leaves it.
template <class Body>
CK_RV locked(Body &&body) noexcept {
  try {
    std::lock_guard<std::mutex> hold(module_lock());
    struct ClearFrame {
      ~ClearFrame() { clear_frame(); }
    } clear;
    return body();
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

inline bool initialised() noexcept { return isInitialised != 0; }
inline bool current_slot(CK_SLOT_ID slot) noexcept { return slot == gPkcs11_slot_ctx.slot_id; }

// Wire fields (32 bits, little-endian: the low half of a CK_ULONG on the way
// out, widened with zero bits on the way back) and the wipe come from the
// link's frame envelope.
using namespace envelope::fields;
using hexra::wipe;

// The shared frame buffer with the request area of `call` zeroed, its header
// and the tag word written.
std::uint8_t *begin_request(const Call &call) noexcept;

// CRC and one-shot exchange of a request begun with begin_request; false
// when the exchange failed (the caller answers CKR_DEVICE_ERROR).
bool exchange(const Call &call, std::uint8_t *frame) noexcept;

// One request of `call` whose arguments `fill(frame)` writes. On success
// `frame` holds the reply.
template <class Fill>
bool send(const Call &call, std::uint8_t *&frame, Fill &&fill) noexcept {
  frame = begin_request(call);
  fill(frame);
  return exchange(call, frame);
}

// The device's CK_RV at the call's reply offset.
inline CK_RV reply_rv(const Call &call, const std::uint8_t *frame) noexcept {
  return get_u32(frame, call.rv);
}

// A call on one object of a session (C_DestroyObject, C_GetObjectSize);
// false when the exchange failed.
bool send_object_call(const Call &call, CK_ULONG session, CK_ULONG object,
                      std::uint8_t *&frame) noexcept;

// A call whose only argument is a session (or slot) and whose reply is its
// CK_RV alone.
CK_RV forward_handle(const Call &call, CK_ULONG handle) noexcept;

// Closes on the device every session this process opened and did not close
// (C_CloseAllSessions, C_Finalize, and at exit): an application that ends
// leaves no session, and so no login, behind on the token. Before
// C_Initialize it only forgets them. CKR_DEVICE_ERROR when a close request
// could not be exchanged (the sessions are forgotten all the same).
CK_RV close_own_sessions() noexcept;

// The width of a CK_ULONG on the token behind the device: number attributes
// (CKA_CLASS, CKA_MODULUS_BITS, ...) go out at this width also where
// CK_ULONG is narrower (Windows, 32 bits; little-endian, zero bits above).
inline constexpr std::size_t kTokenUlongSize = 8;
// The width of the numbers the device answers for ulong_attribute types.
inline constexpr CK_ULONG kDeviceNumberSize = 4;

// Writes `n` attribute records (type, length, value) at `at`; returns the
// records' length. `room` bytes are available; the caller checked the size
// with records_length first.
std::size_t put_records(std::uint8_t *at, const CK_ATTRIBUTE *attrs, CK_ULONG n) noexcept;
// Length of the attribute records of a template (8 + value length each),
// or kAreaMax + 1 as soon as it passes `limit`.
std::size_t records_length(const CK_ATTRIBUTE *attrs, CK_ULONG n, std::size_t limit) noexcept;

}  // namespace hexra::p11

extern "C" {
// One row of the exported mechanism table.
struct hexra_p11_mechanism_row {
  char name[64];
  std::uint32_t type;
  std::uint32_t min_key_size;
  std::uint32_t max_key_size;
  std::uint32_t flags;
  std::uint32_t reserved;
};
HEXRA_API extern const hexra_p11_mechanism_row mechanism_table[16];
// Attribute types whose values the device returns as 32-bit numbers.
HEXRA_API extern const CK_ULONG ulong_attribute[7];
}
