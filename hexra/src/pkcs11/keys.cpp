// Key generation, wrapping, derivation (feature 0x0C) and random numbers
// (0x13). The key calls carry one area: the mechanism parameter, then the
// attribute records (and for unwrapping the wrapped key between them).
#include <algorithm>
#include <cstring>

#include "access.h"
#include "forwarding.h"
#include "held.h"
#include "hexra/link.h"
#include "process_state.h"

namespace {

using namespace hexra::p11;

// A template's records length, or kAreaMax + 1 when it does not fit.
std::size_t template_length(const CK_ATTRIBUTE *tmpl, CK_ULONG n) noexcept {
  // The result is at most kAreaMax + 1, so callers can add it to other bounded lengths without
  // wrapping, and a template that does not fit pushes any such sum past kAreaMax.
  return records_length(tmpl, n, kAreaMax);
}

bool bad_template(const CK_ATTRIBUTE *tmpl, CK_ULONG n) noexcept {
  // A null template with a count of 0 is accepted: the loops over its attributes then run zero
  // times and do not read the pointer.
  return n != 0 && tmpl == nullptr;
}

// Checks shared by the key calls' mechanisms.
CK_RV check_mechanism(const CK_MECHANISM *mechanism) noexcept {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  // This bound is what lets the callers add the parameter length to other lengths, and copy the
  // parameter into the request, without a further check of its own size.
  if (mechanism->ulParameterLen > kAreaMax) return CKR_DATA_LEN_RANGE;
  if (mechanism->ulParameterLen != 0 && mechanism->pParameter == nullptr) return CKR_ARGUMENTS_BAD;
  return CKR_OK;
}

// The handle of a key-creating reply: 255 means the device had no room. A
// key that came out private for a process without login is destroyed again.
CK_RV take_handle(const Call &call, CK_SESSION_HANDLE session, const std::uint8_t *frame,
                  std::uint16_t at, CK_OBJECT_HANDLE_PTR out) noexcept {
  // The handle field is read after the status because it has a meaning only when the device
  // reports CKR_OK.
  const CK_RV rv = reply_rv(call, frame);
  if (rv != CKR_OK) return rv;
  const CK_ULONG handle = get_u32(frame, at);
  // Tested before keep_created, which would otherwise ask the device about a handle that names no
  // object.
  if (handle == kNoRoomHandle) return CKR_DEVICE_MEMORY;
  // keep_created may send requests of its own, which overwrite the frame. The handle was copied to
  // a local for that reason, and the frame must not be read after this call. The caller's variable
  // is written only once the key is kept.
  if (const CK_RV kept = keep_created(session, {handle}); kept != CKR_OK) return kept;
  *out = handle;
  return CKR_OK;
}

// CKM_ECDH1_DERIVE parameters flattened: kdf, shared data, public data.
CK_RV encode_ecdh(const CK_ECDH1_DERIVE_PARAMS &p, std::uint8_t *out,
                  std::size_t &length) noexcept {
  // The mechanism's structure holds pointers, which mean nothing to the device, so the bytes
  // behind them are written inline, each after its length. With no shared data and a 65-byte
  // public point, the result is 4 (kdf) + 4 + 0 + 4 + 65 = 77 bytes.
  if ((p.ulSharedDataLen != 0 && p.pSharedData == nullptr) ||
      (p.ulPublicDataLen != 0 && p.pPublicData == nullptr)) {
    return CKR_ARGUMENTS_BAD;
  }
  // Each length is bounded alone before the two are added; a length near the top of CK_ULONG could
  // otherwise wrap the sum to a small number. The limit on the sum then covers both fields
  // together.
  if (p.ulSharedDataLen > kAreaMax || p.ulPublicDataLen > kAreaMax ||
      p.ulSharedDataLen + p.ulPublicDataLen > kEcdhFieldsMax) {
    return CKR_DATA_LEN_RANGE;
  }
  std::size_t at = 0;
  put_u32(out, at, p.kdf);
  put_u32(out, at + 4, p.ulSharedDataLen);
  at += 8;
  if (p.ulSharedDataLen != 0) std::memcpy(out + at, p.pSharedData, p.ulSharedDataLen);
  at += p.ulSharedDataLen;
  put_u32(out, at, p.ulPublicDataLen);
  at += 4;
  if (p.ulPublicDataLen != 0) std::memcpy(out + at, p.pPublicData, p.ulPublicDataLen);
  length = at + p.ulPublicDataLen;
  return CKR_OK;
}

}  // namespace

extern "C" {

HEXRA_API CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phKey) {
  // The module lock is held for the whole body, so the generating request and the privacy
  // questions after it are not interleaved with another thread's use of the frame. The checks come
  // first and refuse bad arguments before a request is built.
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV rv = check_mechanism(pMechanism); rv != CKR_OK) return rv;
    if (bad_template(pTemplate, ulCount) || phKey == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG plen = pMechanism->ulParameterLen;
    // The parameter and the records share one area, so their sum is what must fit. This has to
    // precede the fill step, since put_records checks no limit.
    if (plen + template_length(pTemplate, ulCount) > kAreaMax) return CKR_GENERAL_ERROR;
    // Catches a template that asks for a private key outright. A key that becomes private without
    // the template saying so is caught after creation, in take_handle.
    if (const CK_RV rv = may_create({{pTemplate, ulCount}}); rv != CKR_OK) return rv;
    std::uint8_t *frame = nullptr;
    const bool ok = send(kGenerateKey, frame, [&](std::uint8_t *f) {
      using namespace generate_key;
      put_u32(f, session, hSession);
      put_u32(f, mechanism, pMechanism->mechanism);
      put_u32(f, parameter_length, plen);
      put_u32(f, count, ulCount);
      if (plen != 0) std::memcpy(f + area, pMechanism->pParameter, plen);
      // The records start right behind the parameter, and area_length counts both. A 16-byte
      // parameter and one attribute with a 32-byte value give 16 + 8 + 32 = 56.
      put_u32(f, area_length, plen + put_records(f + area + plen, pTemplate, ulCount));
    });
    if (!ok) return CKR_DEVICE_ERROR;
    return take_handle(kGenerateKey, hSession, frame, generate_key::r_key, phKey);
  });
}

HEXRA_API CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                  CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                  CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey,
                                  CK_OBJECT_HANDLE_PTR phPrivateKey) {
  // Follows the same path as C_GenerateKey with two templates in one request. The public records
  // come first and the private ones directly after, with a separate attribute count for each, so
  // the order of the two put_records calls must match the counts.
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV rv = check_mechanism(pMechanism); rv != CKR_OK) return rv;
    if (bad_template(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
        bad_template(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) || phPublicKey == nullptr ||
        phPrivateKey == nullptr) {
      return CKR_ARGUMENTS_BAD;
    }
    const CK_ULONG plen = pMechanism->ulParameterLen;
    // None of the three terms exceeds kAreaMax + 1, so the sum cannot wrap, and one oversized
    // template is enough to fail the test.
    if (plen + template_length(pPublicKeyTemplate, ulPublicKeyAttributeCount) +
            template_length(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) >
        kAreaMax) {
      return CKR_GENERAL_ERROR;
    }
    // One private template is enough to refuse the pair, before the device generates either key.
    if (const CK_RV rv = may_create({{pPublicKeyTemplate, ulPublicKeyAttributeCount},
                                     {pPrivateKeyTemplate, ulPrivateKeyAttributeCount}});
        rv != CKR_OK) {
      return rv;
    }
    std::uint8_t *frame = nullptr;
    const bool ok = send(kGenerateKeyPair, frame, [&](std::uint8_t *f) {
      using namespace generate_pair;
      put_u32(f, session, hSession);
      put_u32(f, mechanism, pMechanism->mechanism);
      put_u32(f, parameter_length, plen);
      put_u32(f, public_count, ulPublicKeyAttributeCount);
      put_u32(f, private_count, ulPrivateKeyAttributeCount);
      if (plen != 0) std::memcpy(f + area, pMechanism->pParameter, plen);
      // This offset runs from the start of the frame, not of the area, which is why area is
      // subtracted again for area_length.
      std::size_t at = area + plen;
      at += put_records(f + at, pPublicKeyTemplate, ulPublicKeyAttributeCount);
      at += put_records(f + at, pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
      put_u32(f, area_length, at - area);
    });
    if (!ok) return CKR_DEVICE_ERROR;
    const CK_RV rv = reply_rv(kGenerateKeyPair, frame);
    if (rv != CKR_OK) return rv;
    // Both handles are taken out before keep_created, whose requests reuse the frame.
    const CK_ULONG pub = get_u32(frame, generate_pair::r_public);
    const CK_ULONG priv = get_u32(frame, generate_pair::r_private);
    if (pub == kNoRoomHandle || priv == kNoRoomHandle) return CKR_DEVICE_MEMORY;
    // The pair is judged as a whole: if either key came out private for a process without login,
    // both are destroyed and neither output variable is written.
    if (const CK_RV kept = keep_created(hSession, {pub, priv}); kept != CKR_OK) return kept;
    *phPublicKey = pub;
    *phPrivateKey = priv;
    return CKR_OK;
  });
}

HEXRA_API CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                          CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  // Serves the usual two-call pattern. A first call with a null buffer makes the device wrap the
  // key and reports the length; the second call with the same session, mechanism and keys gets
  // those bytes from the held record, without a second wrapping.
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV rv = check_mechanism(pMechanism); rv != CKR_OK) return rv;
    if (pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    // The mechanism and both keys are part of the owner, so a length asked for one key is not
    // answered with the wrapped bytes of another.
    const HeldOwner owner{hSession, pMechanism->mechanism, hWrappingKey, hKey};
    CK_RV rv = CKR_OK;
    if (answer_from_held(Held::wrapped_key, owner, pWrappedKey, pulWrappedKeyLen, rv)) return rv;
    // Each key is asked about with its own status for a bad handle, and the second question is
    // sent only when the first key may be used. Both must come before send, because they use the
    // same frame.
    rv = may_use(hSession, hWrappingKey, CKR_WRAPPING_KEY_HANDLE_INVALID);
    if (rv == CKR_OK) rv = may_use(hSession, hKey, CKR_KEY_HANDLE_INVALID);
    if (rv != CKR_OK) return rv;
    const CK_ULONG plen = pMechanism->ulParameterLen;
    std::uint8_t *frame = nullptr;
    const bool ok = send(kWrapKey, frame, [&](std::uint8_t *f) {
      using namespace wrap_key;
      put_u32(f, session, hSession);
      put_u32(f, mechanism, pMechanism->mechanism);
      put_u32(f, parameter_length, plen);
      put_u32(f, wrapping_key, hWrappingKey);
      put_u32(f, key, hKey);
      put_u32(f, parameter_length_again, plen);
      if (plen != 0) std::memcpy(f + parameter, pMechanism->pParameter, plen);
    });
    if (!ok) return CKR_DEVICE_ERROR;
    rv = reply_rv(kWrapKey, frame);
    if (rv != CKR_OK) return rv;
    // deliver copies or stores the bytes while the frame still holds them; locked clears it on
    // return. The length comes from the device, and deliver refuses one above kAreaMax.
    return deliver(Held::wrapped_key, owner, frame + kStatusLast.bytes,
                   get_u32(frame, kStatusLast.length), pWrappedKey, pulWrappedKeyLen);
  });
}

HEXRA_API CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                            CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (const CK_RV rv = check_mechanism(pMechanism); rv != CKR_OK) return rv;
    const CK_ULONG plen = pMechanism->ulParameterLen;
    // The first test keeps the addition in the second from wrapping; plen is already bounded by
    // check_mechanism.
    if (ulWrappedKeyLen > kAreaMax || plen + ulWrappedKeyLen > kAreaMax) {
      return CKR_DATA_LEN_RANGE;
    }
    if ((ulWrappedKeyLen != 0 && pWrappedKey == nullptr) ||
        bad_template(pTemplate, ulAttributeCount) || phKey == nullptr) {
      return CKR_ARGUMENTS_BAD;
    }
    // Separate from the test above so that the statuses differ: wrapped data that is too long
    // gives CKR_DATA_LEN_RANGE, and a template that no longer fits beside it gives
    // CKR_GENERAL_ERROR.
    if (plen + ulWrappedKeyLen + template_length(pTemplate, ulAttributeCount) > kAreaMax) {
      return CKR_GENERAL_ERROR;
    }
    // The template check needs no request, so it runs before may_use, which may have to ask the
    // device.
    if (const CK_RV rv = may_create({{pTemplate, ulAttributeCount}}); rv != CKR_OK) return rv;
    if (const CK_RV rv = may_use(hSession, hUnwrappingKey, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
        rv != CKR_OK) {
      return rv;
    }
    std::uint8_t *frame = nullptr;
    const bool ok = send(kUnwrapKey, frame, [&](std::uint8_t *f) {
      using namespace unwrap_key;
      put_u32(f, session, hSession);
      put_u32(f, mechanism, pMechanism->mechanism);
      put_u32(f, parameter_length, plen);
      put_u32(f, unwrapping_key, hUnwrappingKey);
      put_u32(f, wrapped_length, ulWrappedKeyLen);
      put_u32(f, count, ulAttributeCount);
      if (plen != 0) std::memcpy(f + area, pMechanism->pParameter, plen);
      if (ulWrappedKeyLen != 0) std::memcpy(f + area + plen, pWrappedKey, ulWrappedKeyLen);
      // The area holds parameter, wrapped key and records without gaps, and the two length fields
      // give the places where it divides. With 16 and 40 bytes and one attribute of 32 bytes, the
      // records start at 56 and area_length is 56 + 40 = 96.
      const std::size_t records =
          put_records(f + area + plen + ulWrappedKeyLen, pTemplate, ulAttributeCount);
      put_u32(f, area_length, plen + ulWrappedKeyLen + records);
    });
    if (!ok) return CKR_DEVICE_ERROR;
    return take_handle(kUnwrapKey, hSession, frame, unwrap_key::r_key, phKey);
  });
}

HEXRA_API CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    // The mechanism is checked here rather than by check_mechanism, because a null parameter is
    // accepted whatever length is given with it: plen then stays 0 and an empty parameter is sent.
    if (pMechanism == nullptr || bad_template(pTemplate, ulAttributeCount) || phKey == nullptr) {
      return CKR_ARGUMENTS_BAD;
    }
    if (pMechanism->ulParameterLen > kAreaMax) return CKR_DATA_LEN_RANGE;
    // The encoded parameter, built before the frame is touched.
    std::uint8_t parameter[kAreaMax];
    std::size_t plen = 0;
    if (pMechanism->mechanism == CKM_ECDH1_DERIVE && pMechanism->pParameter != nullptr) {
      // The structure is read through a cast pointer, so the caller's length must cover all of it
      // first.
      if (pMechanism->ulParameterLen < sizeof(CK_ECDH1_DERIVE_PARAMS)) return CKR_ARGUMENTS_BAD;
      const CK_RV rv = encode_ecdh(
          *static_cast<const CK_ECDH1_DERIVE_PARAMS *>(pMechanism->pParameter), parameter, plen);
      if (rv != CKR_OK) return rv;
    } else if (pMechanism->ulParameterLen != 0 && pMechanism->pParameter != nullptr) {
      // Other parameters are copied as they are; the length test above keeps them within the local
      // buffer.
      plen = pMechanism->ulParameterLen;
      std::memcpy(parameter, pMechanism->pParameter, plen);
    }
    // Uses the encoded length, which for ECDH differs from ulParameterLen: that one counts the
    // structure with its pointers, not the data they lead to.
    if (plen + template_length(pTemplate, ulAttributeCount) > kAreaMax) return CKR_GENERAL_ERROR;
    if (const CK_RV rv = may_create({{pTemplate, ulAttributeCount}}); rv != CKR_OK) return rv;
    if (const CK_RV rv = may_use(hSession, hBaseKey, CKR_KEY_HANDLE_INVALID); rv != CKR_OK) {
      return rv;
    }
    std::uint8_t *frame = nullptr;
    const bool ok = send(kDeriveKey, frame, [&](std::uint8_t *f) {
      using namespace derive_key;
      put_u32(f, session, hSession);
      put_u32(f, mechanism, pMechanism->mechanism);
      // Also the encoded length, since the device finds the start of the records by it.
      put_u32(f, parameter_length, plen);
      put_u32(f, base_key, hBaseKey);
      put_u32(f, count, ulAttributeCount);
      std::memcpy(f + area, parameter, plen);
      put_u32(f, area_length, plen + put_records(f + area + plen, pTemplate, ulAttributeCount));
    });
    if (!ok) return CKR_DEVICE_ERROR;
    return take_handle(kDeriveKey, hSession, frame, derive_key::r_key, phKey);
  });
}

// Requests of at most 1,500 bytes until ulRandomLen bytes are delivered; a
// reply of another length than asked is a device fault.
HEXRA_API CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                 CK_ULONG ulRandomLen) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (ulRandomLen != 0 && pRandomData == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG done = 0;
    // The body runs at least once, so a request for 0 bytes still goes to the device and returns
    // its status for the session.
    do {
      // If kAreaMax is 1,500, a request for 3,200 bytes goes out as 1,500, 1,500 and 200.
      const CK_ULONG chunk = std::min<CK_ULONG>(ulRandomLen - done, kAreaMax);
      std::uint8_t *frame = nullptr;
      const bool ok = send(kGenerateRandom, frame, [&](std::uint8_t *f) {
        put_u32(f, random_args::session, hSession);
        put_u32(f, random_args::length, chunk);
      });
      // A failure in a later round ends the call with an error, though earlier chunks are already
      // in the caller's buffer.
      if (!ok) return CKR_DEVICE_ERROR;
      const CK_RV rv = reply_rv(kGenerateRandom, frame);
      if (rv != CKR_OK) return rv;
      // Checked before the copy, so exactly chunk bytes are taken and done stays in step with what
      // was delivered.
      if (get_u32(frame, kStatusLast.length) != chunk) return CKR_DEVICE_ERROR;
      if (chunk != 0) std::memcpy(pRandomData + done, frame + kStatusLast.bytes, chunk);
      // locked clears the frame once, at the end of the call; this removes each delivered chunk
      // before the next request is built.
      wipe(frame + kStatusLast.bytes, chunk);
      done += chunk;
    } while (done < ulRandomLen);
    return CKR_OK;
  });
}

}  // extern "C"
