// Encryption (0x10), decryption (0x11), digesting (0x12), signing (0x0E) and
// verification (0x0F). Operation state lives on the device; the module keeps
// only outputs held for the two-call length query (held.h).
#include <cstring>

#include "access.h"
#include "forwarding.h"
#include "held.h"
#include "hexra/link.h"
#include "process_state.h"
#include "unsettled.h"

namespace {

using namespace hexra::p11;

// Names the owner of a held output by session alone; the other three fields stay 0. Storing and
// looking up both go through here, so the two owners match.
HeldOwner owner_of(CK_SESSION_HANDLE session) noexcept { return {session, 0, 0, 0}; }

// A null pointer is acceptable with length 0, which is how callers pass an empty input or a
// mechanism without a parameter.
bool bad_area(const void *p, CK_ULONG length) noexcept { return length != 0 && p == nullptr; }

// A keyed init: session, mechanism, key, parameter.
CK_RV send_keyed_init(std::uint8_t feature, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_OBJECT_HANDLE key) noexcept {
  // The callers have already dropped their held outputs when these checks run, so an init refused
  // here still discards what an earlier operation left.
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!owns(session)) return CKR_SESSION_HANDLE_INVALID;
  if (mechanism == nullptr || bad_area(mechanism->pParameter, mechanism->ulParameterLen)) {
    return CKR_ARGUMENTS_BAD;
  }
  // This is the only bound on the parameter copy below, so it must stay ahead of the send.
  if (mechanism->ulParameterLen > kAreaMax) return CKR_DATA_LEN_RANGE;
  // The key must be usable by this process before the device hears of it; a refusal leaves the
  // device's operation state as it was.
  if (const CK_RV rv = may_use(session, key, CKR_KEY_HANDLE_INVALID); rv != CKR_OK) return rv;
  const Call call = hexra::p11::keyed_init(feature);
  // The request is handed over as a callable that builds its own frame from the checked arguments,
  // so running it depends on nothing left from an earlier frame.
  return init_settled(feature, session, [&] {
    std::uint8_t *frame = nullptr;
    const bool ok = send(call, frame, [&](std::uint8_t *f) {
      using namespace keyed_init_args;
      // The qualifier is needed: session, mechanism and key are also parameters of this function
      // and hide the offsets of the same name, so a bare session would use the handle as an
      // offset.
      put_u32(f, keyed_init_args::session, session);
      put_u32(f, keyed_init_args::mechanism, mechanism->mechanism);
      put_u32(f, parameter_length, mechanism->ulParameterLen);
      put_u32(f, keyed_init_args::key, key);
      // The parameter's length is stored in two fields, both from the same value; a change to one
      // must be made to the other.
      put_u32(f, parameter_length_again, mechanism->ulParameterLen);
      // With length 0 the pointer may be null, and memcpy must not be given a null pointer even
      // for 0 bytes.
      if (mechanism->ulParameterLen != 0) {
        std::memcpy(f + parameter, mechanism->pParameter, mechanism->ulParameterLen);
      }
    });
    return ok ? reply_rv(call, frame) : CKR_DEVICE_ERROR;
  });
}

// Which length fields a data request fills.
enum class Lengths { both, second, digest };

// A data request (session, length fields, data) answered with its status.
bool send_data(const Call &call, CK_SESSION_HANDLE session, const CK_BYTE *data, CK_ULONG length,
               Lengths lengths, std::uint8_t *&frame) noexcept {
  return send(call, frame, [&](std::uint8_t *f) {
    put_u32(f, data_args::session, session);
    // With both, 5 bytes put 5 in the two fields; with second, only length_again gets it.
    if (lengths == Lengths::both || lengths == Lengths::digest) {
      put_u32(f, data_args::length, length);
    }
    // An empty digest is the special case: length is written as 0 and length_again is not written
    // at all, while the other modes write it even for 0.
    if (lengths != Lengths::digest || length != 0) put_u32(f, data_args::length_again, length);
    if (length != 0) std::memcpy(f + data_args::data, data, length);
  });
}

// A call with output: answered from a held output of the same session, or
// sent (`data` null for the finals) and its output delivered.
CK_RV output_call(const Call &call, const OutputReply &reply, Held kind, CK_SESSION_HANDLE session,
                  const CK_BYTE *data, CK_ULONG length, Lengths lengths, CK_BYTE_PTR out,
                  CK_ULONG_PTR out_len) noexcept {
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!owns(session)) return CKR_SESSION_HANDLE_INVALID;
  if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  // Comes before the data checks and the send: when a length query has left its output held, the
  // follow-up call is answered from it and the data is not processed a second time on the device.
  if (answer_from_held(kind, owner_of(session), out, out_len, rv)) return rv;
  // Finals carry the session and nothing else, so their data arguments are neither checked nor
  // sent.
  const bool with_data = call.sub != kFinalSub;
  if (with_data) {
    if (bad_area(data, length)) return CKR_ARGUMENTS_BAD;
    if (length > kAreaMax) return CKR_DATA_LEN_RANGE;
  }
  std::uint8_t *frame = nullptr;
  const bool ok =
      with_data ? send_data(call, session, data, length, lengths, frame)
                : send(call, frame, [&](std::uint8_t *f) { put_u32(f, kSessionArg, session); });
  if (!ok) return CKR_DEVICE_ERROR;
  // The status is read through the reply layout because its place differs: the callers pass
  // kStatusFirst for updates and kStatusLast for single calls and finals.
  rv = get_u32(frame, reply.rv);
  if (rv != CKR_OK) {
    // After a device error no earlier output of this kind may be handed out, and the caller sees a
    // length of 0.
    drop_held(kind, session);
    *out_len = 0;
    return rv;
  }
  // Output and length are taken from the reply where the layout says, then deliver() settles
  // whether the caller's buffer gets them.
  return deliver(kind, owner_of(session), frame + reply.bytes, get_u32(frame, reply.length), out,
                 out_len);
}

// A data request answered with its status alone.
CK_RV status_call(const Call &call, CK_SESSION_HANDLE session, const CK_BYTE *data, CK_ULONG length,
                  Lengths lengths) noexcept {
  // Runs the same checks as output_call but never looks at held outputs, since these calls return
  // no bytes that a length query could ask for.
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!owns(session)) return CKR_SESSION_HANDLE_INVALID;
  if (bad_area(data, length)) return CKR_ARGUMENTS_BAD;
  if (length > kAreaMax) return CKR_DATA_LEN_RANGE;
  std::uint8_t *frame = nullptr;
  if (!send_data(call, session, data, length, lengths, frame)) return CKR_DEVICE_ERROR;
  return reply_rv(call, frame);
}

}  // namespace

extern "C" {

// ---- Encryption ----
HEXRA_API CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  return locked([&]() -> CK_RV {
    // C_Encrypt and C_EncryptFinal share one kind and C_EncryptUpdate has another, so both are
    // dropped before a new operation starts. Otherwise its first call could be answered with the
    // previous operation's output.
    drop_held(Held::encryption, hSession);
    drop_held(Held::encrypt_update, hSession);
    return send_keyed_init(kEncrypt, hSession, pMechanism, hKey);
  });
}

HEXRA_API CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  return locked([&]() -> CK_RV {
    return output_call(single_call(kEncrypt), kStatusLast, Held::encryption, hSession, pData,
                       ulDataLen, Lengths::both, pEncryptedData, pulEncryptedDataLen);
  });
}

HEXRA_API CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return locked([&]() -> CK_RV {
    // Updates are held under their own kind, so a part still waiting after a length query is not
    // taken for the output of C_EncryptFinal.
    return output_call(update_with_output(kEncrypt), kStatusFirst, Held::encrypt_update, hSession,
                       pPart, ulPartLen, Lengths::both, pEncryptedPart, pulEncryptedPartLen);
  });
}

HEXRA_API CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                               CK_ULONG_PTR pulLastEncryptedPartLen) {
  return locked([&]() -> CK_RV {
    // The null data, the 0 and the Lengths value only fill the parameter list; output_call sends a
    // final with its session alone.
    return output_call(final_call(kEncrypt), kStatusLast, Held::encryption, hSession, nullptr, 0,
                       Lengths::both, pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

// ---- Decryption ----
HEXRA_API CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  return locked([&]() -> CK_RV {
    // Both decryption kinds go, as in C_EncryptInit, so plaintext held from the previous operation
    // cannot answer a call of the new one.
    drop_held(Held::decryption, hSession);
    drop_held(Held::decrypt_update, hSession);
    return send_keyed_init(kDecrypt, hSession, pMechanism, hKey);
  });
}

HEXRA_API CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                          CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return locked([&]() -> CK_RV {
    return output_call(single_call(kDecrypt), kStatusLast, Held::decryption, hSession,
                       pEncryptedData, ulEncryptedDataLen, Lengths::both, pData, pulDataLen);
  });
}

HEXRA_API CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                CK_ULONG_PTR pulPartLen) {
  return locked([&]() -> CK_RV {
    // The reply to this update has its status first, unlike C_Decrypt and C_DecryptFinal; the
    // wrong layout would read other reply bytes as the status.
    return output_call(update_with_output(kDecrypt), kStatusFirst, Held::decrypt_update, hSession,
                       pEncryptedPart, ulEncryptedPartLen, Lengths::both, pPart, pulPartLen);
  });
}

HEXRA_API CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                               CK_ULONG_PTR pulLastPartLen) {
  return locked([&]() -> CK_RV {
    return output_call(final_call(kDecrypt), kStatusLast, Held::decryption, hSession, nullptr, 0,
                       Lengths::both, pLastPart, pulLastPartLen);
  });
}

// ---- Digesting ----
HEXRA_API CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return locked([&]() -> CK_RV {
    // One kind is enough here, because C_DigestUpdate returns no output and C_Digest and
    // C_DigestFinal share theirs.
    drop_held(Held::digest, hSession);
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    // A digest has no key, so this init does its own checks and sends its own layout instead of
    // using send_keyed_init, and no may_use() test is needed.
    if (pMechanism == nullptr || bad_area(pMechanism->pParameter, pMechanism->ulParameterLen)) {
      return CKR_ARGUMENTS_BAD;
    }
    if (pMechanism->ulParameterLen > kAreaMax) return CKR_DATA_LEN_RANGE;
    return init_settled(kDigest, hSession, [&] {
      std::uint8_t *frame = nullptr;
      const bool ok = send(kDigestInit, frame, [&](std::uint8_t *f) {
        using namespace digest_init_args;
        put_u32(f, session, hSession);
        // The offsets need no qualifier here, since the parameters are named hSession and
        // pMechanism and do not hide them.
        put_u32(f, mechanism, pMechanism->mechanism);
        put_u32(f, parameter_length, pMechanism->ulParameterLen);
        put_u32(f, parameter_length_again, pMechanism->ulParameterLen);
        if (pMechanism->ulParameterLen != 0) {
          std::memcpy(f + parameter, pMechanism->pParameter, pMechanism->ulParameterLen);
        }
      });
      return ok ? reply_rv(kDigestInit, frame) : CKR_DEVICE_ERROR;
    });
  });
}

HEXRA_API CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return locked([&]() -> CK_RV {
    // Lengths::digest is used by this call alone; it matters when ulDataLen is 0, where the second
    // length field is left out.
    return output_call(single_call(kDigest), kStatusLast, Held::digest, hSession, pData, ulDataLen,
                       Lengths::digest, pDigest, pulDigestLen);
  });
}

HEXRA_API CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return locked([&]() -> CK_RV {
    // Only the second length field is filled for digest and sign updates, whereas C_VerifyUpdate
    // fills both.
    return status_call(update_status(kDigest), hSession, pPart, ulPartLen, Lengths::second);
  });
}

HEXRA_API CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                              CK_ULONG_PTR pulDigestLen) {
  return locked([&]() -> CK_RV {
    return output_call(final_call(kDigest), kStatusLast, Held::digest, hSession, nullptr, 0,
                       Lengths::both, pDigest, pulDigestLen);
  });
}

// ---- Signing ----
HEXRA_API CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey) {
  return locked([&]() -> CK_RV {
    // Signature parts yield only a status, so the single kind shared by C_Sign and C_SignFinal is
    // all there is to drop.
    drop_held(Held::signature, hSession);
    return send_keyed_init(kSign, hSession, pMechanism, hKey);
  });
}

HEXRA_API CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return locked([&]() -> CK_RV {
    // A caller that first asks for the signature's length gets the held signature on its second
    // call, so the device signs once for the pair.
    return output_call(single_call(kSign), kStatusLast, Held::signature, hSession, pData, ulDataLen,
                       Lengths::both, pSignature, pulSignatureLen);
  });
}

HEXRA_API CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return locked([&]() -> CK_RV {
    return status_call(update_status(kSign), hSession, pPart, ulPartLen, Lengths::second);
  });
}

HEXRA_API CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                            CK_ULONG_PTR pulSignatureLen) {
  return locked([&]() -> CK_RV {
    return output_call(final_call(kSign), kStatusLast, Held::signature, hSession, nullptr, 0,
                       Lengths::both, pSignature, pulSignatureLen);
  });
}

// ---- Verification ----
HEXRA_API CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) {
  // Verification returns no bytes, so there is no held output to drop before the init.
  return locked([&]() -> CK_RV { return send_keyed_init(kVerify, hSession, pMechanism, hKey); });
}

HEXRA_API CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return locked([&]() -> CK_RV {
    if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!owns(hSession)) return CKR_SESSION_HANDLE_INVALID;
    if (bad_area(pData, ulDataLen) || bad_area(pSignature, ulSignatureLen)) {
      return CKR_ARGUMENTS_BAD;
    }
    // Each length is tested alone before the sum, so the addition cannot wrap: a huge length plus
    // a small one could otherwise come out below kAreaMax.
    if (ulDataLen > kAreaMax || ulSignatureLen > kAreaMax ||
        ulDataLen + ulSignatureLen > kAreaMax) {
      return CKR_DATA_LEN_RANGE;
    }
    std::uint8_t *frame = nullptr;
    const bool ok = send(kVerifyCall, frame, [&](std::uint8_t *f) {
      using namespace verify_args;
      put_u32(f, session, hSession);
      put_u32(f, data_length, ulDataLen);
      put_u32(f, signature_length, ulSignatureLen);
      put_u32(f, total_length, ulDataLen + ulSignatureLen);
      if (ulDataLen != 0) std::memcpy(f + data, pData, ulDataLen);
      // The signature follows the data without a gap. With 100 bytes of data and 64 of signature
      // it starts at data + 100, and total_length is 164.
      if (ulSignatureLen != 0) std::memcpy(f + data + ulDataLen, pSignature, ulSignatureLen);
    });
    return ok ? reply_rv(kVerifyCall, frame) : CKR_DEVICE_ERROR;
  });
}

HEXRA_API CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return locked([&]() -> CK_RV {
    return status_call(update_status(kVerify), hSession, pPart, ulPartLen, Lengths::both);
  });
}

HEXRA_API CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                              CK_ULONG ulSignatureLen) {
  return locked([&]() -> CK_RV {
    // The signature travels in the data field of an ordinary data request, so it gets the same
    // null and length checks as a data part.
    return status_call(kVerifyFinal, hSession, pSignature, ulSignatureLen, Lengths::both);
  });
}

}  // extern "C"
