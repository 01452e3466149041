// Results held between two calls. The device produces an operation's output
// once; a caller that first asks for the length (null buffer) or gives too
// short a buffer gets the length, and the output stays here for the next
// call of the same kind on the same session (and, for wrapping, the same
// keys and mechanism). One record per kind and session, so threads working
// in different sessions do not take each other's outputs away; used under
// the module lock.
#pragma once

#include <array>
#include <cstdint>

#include "forwarding.h"

namespace hexra::p11 {

enum class Held : unsigned {
  signature,
  encryption,
  decryption,
  digest,
  encrypt_update,
  decrypt_update,
  wrapped_key,
  count_
};

// What the held output belongs to: the session, and for wrapping the
// mechanism and the two keys.
using HeldOwner = std::array<CK_ULONG, 4>;

// Drops the output of `kind` held for `session`, wiping its bytes.
void drop_held(Held kind, CK_SESSION_HANDLE session) noexcept;
// Drops every output held for `session` (it was closed: its handle may be
// issued again), or for every session.
void drop_session_outputs(CK_SESSION_HANDLE session) noexcept;
void drop_all_outputs() noexcept;

// Answers from the output held for `owner`, if there is one: true with the
// call's result in `rv`.
bool answer_from_held(Held kind, const HeldOwner &owner, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                      CK_RV &rv) noexcept;

// Delivers a device output of `length` bytes at `bytes` (the device's CK_RV
// was OK): copied when the buffer is large enough, otherwise held for
// `owner` with the length reported (CKR_BUFFER_TOO_SMALL when a buffer was
// given). A length above the reply area is CKR_DEVICE_ERROR.
CK_RV deliver(Held kind, const HeldOwner &owner, const std::uint8_t *bytes, CK_ULONG length,
              CK_BYTE_PTR out, CK_ULONG_PTR out_len) noexcept;

}  // namespace hexra::p11
