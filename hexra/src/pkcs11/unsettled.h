// Operations whose state on the device is unknown: a call of an operation
// (sign, verify, encrypt, decrypt, digest) whose exchange failed may or may
// not have reached the device. The application was told the call failed, so
// as far as it knows no operation is active; the device may still hold one.
// The next init of that operation on that session, if the device answers
// CKR_OPERATION_ACTIVE, ends the leftover and is sent once more.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

namespace hexra::p11 {

// Notes a failed exchange of a request of `feature` (any operation feature;
// others are ignored) on `session`.
void mark_unsettled(std::uint8_t feature, CK_SESSION_HANDLE session) noexcept;
// Whether one was noted since the last init of that operation; forgets it.
bool take_unsettled(std::uint8_t feature, CK_SESSION_HANDLE session) noexcept;

// An init of `feature` on `session` sent by `send_init`; a leftover operation
// the device still holds after a failed exchange is ended first.
template <class SendInit>
CK_RV init_settled(std::uint8_t feature, CK_SESSION_HANDLE session, SendInit &&send_init) noexcept;

// Ends whatever operation of `feature` the device holds on `session`: a
// single-part call without data, whose answer does not matter.
void end_leftover(std::uint8_t feature, CK_SESSION_HANDLE session) noexcept;

template <class SendInit>
CK_RV init_settled(std::uint8_t feature, CK_SESSION_HANDLE session, SendInit &&send_init) noexcept {
  const bool unsettled = take_unsettled(feature, session);
  const CK_RV rv = send_init();  // a failed exchange notes the operation again
  if (!unsettled || rv != CKR_OPERATION_ACTIVE) return rv;
  end_leftover(feature, session);
  return send_init();
}

}  // namespace hexra::p11
