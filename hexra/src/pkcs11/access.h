// Private objects and a process that has not logged in itself (see
// process_state.h). The device may be logged in for another application;
// this process still gets no private object: calls that use, read, change
// or destroy one are refused with CKR_USER_NOT_LOGGED_IN before the device
// performs them, and objects it would create private are refused or
// destroyed again. A logged-in process pays nothing: every check returns at
// once without a request.
#pragma once

#include <p11-kit/pkcs11.h>

#include <initializer_list>
#include <utility>

namespace hexra::p11 {

// The object may be used by this process: logged in, or the device says the
// object is not private (one attribute request). A private object gives
// CKR_USER_NOT_LOGGED_IN; an object the device does not know gives
// `invalid_handle` (the call's own status for a bad handle); any other
// failure of the question is returned as it is.
CK_RV may_use(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_RV invalid_handle) noexcept;

// The template sets CKA_PRIVATE true.
bool asks_private(const CK_ATTRIBUTE *tmpl, CK_ULONG n) noexcept;
// The template names CKA_PRIVATE at all.
bool names_private(const CK_ATTRIBUTE *tmpl, CK_ULONG n) noexcept;

// Templates of an object to create: CKR_USER_NOT_LOGGED_IN when this process
// has not logged in and one of them asks for a private object.
CK_RV may_create(
    std::initializer_list<std::pair<const CK_ATTRIBUTE *, CK_ULONG>> templates) noexcept;

// After the device created `objects` for a process that has not logged in:
// when one of them came out private (the token's default), all are
// destroyed again and the result is CKR_USER_NOT_LOGGED_IN.
CK_RV keep_created(CK_SESSION_HANDLE session,
                   std::initializer_list<CK_OBJECT_HANDLE> objects) noexcept;

}  // namespace hexra::p11
