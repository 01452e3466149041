// Module state, the exported data, the function list and the local calls
// (C_GetFunctionList, C_Initialize, C_Finalize, C_GetInfo).
#include <cstring>

#include "forwarding.h"
#include "hexra/link.h"
#include "process_state.h"

// Front door of the PKCS#11 library: an application calls C_GetFunctionList, gets the address of
// one static table and reaches the other calls through its pointers. The table mixes the module's
// C_ functions, three small local answers and a template that makes a refusing stub for each call
// not offered. C_Initialize starts the link and then sets isInitialised; the stubs, the session
// checks and C_GetInfo refuse to work while initialised() is false. Work that depends on the link
// or on this process's sessions runs inside locked(). The assertion pins the row size of the
// exported mechanism table.
static_assert(sizeof(hexra_p11_mechanism_row) == 84);

extern "C" {

// Set to 1 by C_Initialize as its last step; C_Finalize leaves it alone, so a finalised module
// still counts as initialised.
std::uint8_t isInitialised = 0;
hexra_p11_slot_ctx gPkcs11_slot_ctx = {0, 0};

// The # operator takes the argument before macro expansion, so the first column holds the text
// CKM_SHA224 while the second holds its number. Passing the name through another macro first would
// turn the text into digits.
#define HEXRA_MECH(name, min, max, flags) \
  { #name, static_cast < std::uint32_t>(name), min, max, static_cast < std::uint32_t>(flags), 0 }
// Key sizes follow PKCS#11 and differ in unit: AES 16 to 32 is in bytes, EC 112 to 521 in bits,
// and digests have no key, hence 0. A seventeenth row would not compile, but a removed one would
// leave a zeroed row at the end.
const hexra_p11_mechanism_row mechanism_table[16] = {
    HEXRA_MECH(CKM_SHA224, 0, 0, CKF_DIGEST),
    HEXRA_MECH(CKM_SHA256, 0, 0, CKF_DIGEST),
    HEXRA_MECH(CKM_SHA384, 0, 0, CKF_DIGEST),
    HEXRA_MECH(CKM_SHA512, 0, 0, CKF_DIGEST),
    HEXRA_MECH(CKM_SHA224_HMAC, 28, 512, CKF_SIGN | CKF_VERIFY),
    HEXRA_MECH(CKM_SHA256_HMAC, 32, 512, CKF_SIGN | CKF_VERIFY),
    HEXRA_MECH(CKM_SHA384_HMAC, 48, 512, CKF_SIGN | CKF_VERIFY),
    HEXRA_MECH(CKM_SHA512_HMAC, 64, 512, CKF_SIGN | CKF_VERIFY),
    HEXRA_MECH(CKM_GENERIC_SECRET_KEY_GEN, 1, 64, CKF_GENERATE),
    HEXRA_MECH(CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE),
    HEXRA_MECH(CKM_AES_ECB, 16, 32, CKF_ENCRYPT | CKF_DECRYPT),
    HEXRA_MECH(CKM_AES_CBC, 16, 32, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP),
    HEXRA_MECH(CKM_AES_CBC_PAD, 16, 32, CKF_ENCRYPT | CKF_DECRYPT),
    HEXRA_MECH(CKM_EC_KEY_PAIR_GEN, 112, 521,
               CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS),
    HEXRA_MECH(CKM_ECDSA, 112, 521,
               CKF_SIGN | CKF_VERIFY | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS),
    HEXRA_MECH(CKM_ECDH1_DERIVE, 112, 521,
               CKF_DERIVE | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS),
};
#undef HEXRA_MECH

// Attribute types whose value is a CK_ULONG and not a byte string, so on 64-bit Linux it is 8
// bytes wide at the caller, against the 32-bit fields of a frame.
const CK_ULONG ulong_attribute[7] = {
    CKA_CLASS,
    CKA_KEY_TYPE,
    CKA_VALUE_LEN,
    CKA_CERTIFICATE_TYPE,
    CKA_CERTIFICATE_CATEGORY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN,
    // Again: the exported table has seven entries, a size its readers rely on.
    CKA_CERTIFICATE_CATEGORY,
};

}  // extern "C"

namespace {

using namespace hexra::p11;

// The calls the module does not offer.
template <class Fn>
struct Unsupported;
// Takes the argument list from the PKCS#11 function pointer type, so call matches its table entry
// without the signature being written out. Any other kind of type meets the undefined primary
// template and fails to compile.
template <class... Args>
struct Unsupported<CK_RV (*)(Args...)> {
  // Ignores its arguments, so a bad pointer or foreign session gets the same answer as a valid
  // call.
  static CK_RV call(Args...) noexcept {
    return initialised() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
  }
};

// PKCS#11's answers for the legacy parallel-function calls and for seeding,
// which the token does not take, once the session is known to be this
// process's.
CK_RV session_check(CK_SESSION_HANDLE session) noexcept {
  // Both callers already hold the lock when they get here, and a missing C_Initialize is reported
  // before the handle is looked at.
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return owns(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// Never returns CKR_OK: a valid session gets the fixed answer that no function runs in parallel.
CK_RV get_function_status(CK_SESSION_HANDLE hSession) noexcept {
  return locked([&]() -> CK_RV {
    const CK_RV rv = session_check(hSession);
    return rv != CKR_OK ? rv : CKR_FUNCTION_NOT_PARALLEL;
  });
}

// Takes no lock of its own, because get_function_status does.
CK_RV cancel_function(CK_SESSION_HANDLE hSession) noexcept { return get_function_status(hSession); }

CK_RV seed_random(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) noexcept {
  return locked([&]() -> CK_RV {
    if (const CK_RV rv = session_check(hSession); rv != CKR_OK) return rv;
    // A null seed of length 0 passes this test and gets the same refusal as a real seed.
    if (pSeed == nullptr && ulSeedLen != 0) return CKR_ARGUMENTS_BAD;
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

// Blank-padded copy of a text into a fixed field.
void pad_copy(CK_UTF8CHAR *field, std::size_t size, const char *text) noexcept {
  // Blanking the whole field first lets the text simply be laid over it: the 20-character
  // manufacturer text leaves 12 trailing blanks in its 32 bytes.
  std::memset(field, ' ', size);
  // Fields of the token's records are blank padded, never terminated.
  const std::size_t n = std::min(size, std::strlen(text));
  // The length was capped at the field size, so a longer text is cut, and readers must go by that
  // size because no terminator is written.
  std::memcpy(field, text, n);  // NOLINT(bugprone-not-null-terminated-result)
}

// An entry left out would become a null pointer that an application could call, so calls not
// offered need a stub. The table is not const because C_GetFunctionList hands out a plain pointer
// to it.
CK_FUNCTION_LIST function_list = {
    .version = {2, 40},
    .C_Initialize = C_Initialize,
    .C_Finalize = C_Finalize,
    .C_GetInfo = C_GetInfo,
    .C_GetFunctionList = C_GetFunctionList,
    .C_GetSlotList = C_GetSlotList,
    .C_GetSlotInfo = C_GetSlotInfo,
    .C_GetTokenInfo = C_GetTokenInfo,
    .C_GetMechanismList = C_GetMechanismList,
    .C_GetMechanismInfo = C_GetMechanismInfo,
    .C_InitToken = C_InitToken,
    .C_InitPIN = C_InitPIN,
    .C_SetPIN = C_SetPIN,
    .C_OpenSession = C_OpenSession,
    .C_CloseSession = C_CloseSession,
    .C_CloseAllSessions = C_CloseAllSessions,
    .C_GetSessionInfo = C_GetSessionInfo,
    .C_GetOperationState = Unsupported<CK_C_GetOperationState>::call,
    .C_SetOperationState = Unsupported<CK_C_SetOperationState>::call,
    .C_Login = C_Login,
    .C_Logout = C_Logout,
    .C_CreateObject = C_CreateObject,
    .C_CopyObject = Unsupported<CK_C_CopyObject>::call,
    .C_DestroyObject = C_DestroyObject,
    .C_GetObjectSize = C_GetObjectSize,
    .C_GetAttributeValue = C_GetAttributeValue,
    .C_SetAttributeValue = C_SetAttributeValue,
    .C_FindObjectsInit = C_FindObjectsInit,
    .C_FindObjects = C_FindObjects,
    .C_FindObjectsFinal = C_FindObjectsFinal,
    .C_EncryptInit = C_EncryptInit,
    .C_Encrypt = C_Encrypt,
    .C_EncryptUpdate = C_EncryptUpdate,
    .C_EncryptFinal = C_EncryptFinal,
    .C_DecryptInit = C_DecryptInit,
    .C_Decrypt = C_Decrypt,
    .C_DecryptUpdate = C_DecryptUpdate,
    .C_DecryptFinal = C_DecryptFinal,
    .C_DigestInit = C_DigestInit,
    .C_Digest = C_Digest,
    .C_DigestUpdate = C_DigestUpdate,
    .C_DigestKey = Unsupported<CK_C_DigestKey>::call,
    .C_DigestFinal = C_DigestFinal,
    .C_SignInit = C_SignInit,
    .C_Sign = C_Sign,
    .C_SignUpdate = C_SignUpdate,
    .C_SignFinal = C_SignFinal,
    .C_SignRecoverInit = Unsupported<CK_C_SignRecoverInit>::call,
    .C_SignRecover = Unsupported<CK_C_SignRecover>::call,
    .C_VerifyInit = C_VerifyInit,
    .C_Verify = C_Verify,
    .C_VerifyUpdate = C_VerifyUpdate,
    .C_VerifyFinal = C_VerifyFinal,
    .C_VerifyRecoverInit = Unsupported<CK_C_VerifyRecoverInit>::call,
    .C_VerifyRecover = Unsupported<CK_C_VerifyRecover>::call,
    .C_DigestEncryptUpdate = Unsupported<CK_C_DigestEncryptUpdate>::call,
    .C_DecryptDigestUpdate = Unsupported<CK_C_DecryptDigestUpdate>::call,
    .C_SignEncryptUpdate = Unsupported<CK_C_SignEncryptUpdate>::call,
    .C_DecryptVerifyUpdate = Unsupported<CK_C_DecryptVerifyUpdate>::call,
    .C_GenerateKey = C_GenerateKey,
    .C_GenerateKeyPair = C_GenerateKeyPair,
    .C_WrapKey = C_WrapKey,
    .C_UnwrapKey = C_UnwrapKey,
    .C_DeriveKey = C_DeriveKey,
    .C_SeedRandom = seed_random,
    .C_GenerateRandom = C_GenerateRandom,
    .C_GetFunctionStatus = get_function_status,
    .C_CancelFunction = cancel_function,
    .C_WaitForSlotEvent = Unsupported<CK_C_WaitForSlotEvent>::call,
};

}  // namespace

extern "C" {

HEXRA_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // There is no test for initialisation here: applications fetch the table first in order to find
  // C_Initialize in it.
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &function_list;
  return CKR_OK;
}

HEXRA_API CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return locked([&]() -> CK_RV {
    static constexpr const char *kFn = "C_Initialize";
    const std::uint32_t check = vorn_start(kFn);
    if (check != 0) {
      vorn_app_log("app_err", ": ", kFn, "vorn_cmd_iface_init failed, check = %d",
                   static_cast<int>(check));
      return CKR_GENERAL_ERROR;
    }
    // Null arguments are accepted, and of a given structure only pReserved is read. The link has
    // been started by now, so a refusal here leaves it started with isInitialised unchanged.
    if (pInitArgs != nullptr && static_cast<CK_C_INITIALIZE_ARGS *>(pInitArgs)->pReserved) {
      vorn_app_log("app_err", ": ", kFn, "pReserved must be set to NULL_PTR");
      return CKR_ARGUMENTS_BAD;
    }
    // Comes after both checks, so a failed call never marks the module as ready.
    isInitialised = 1;
    return CKR_OK;
  });
}

// The module stays initialised; the sessions this process left open are
// closed, whatever the device answers.
HEXRA_API CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  // The result is dropped on purpose, so the caller gets CKR_OK even if closing a session failed.
  locked([]() -> CK_RV { return close_own_sessions(); });
  return CKR_OK;
}

HEXRA_API CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  // Tested before the pointer, so a null pInfo on an uninitialised module reports the missing
  // initialisation. No lock is taken, as the answer is built from constants without asking the
  // device.
  if (!initialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  *pInfo = CK_INFO{};
  // The same version as in function_list; the two need to change together.
  pInfo->cryptokiVersion = {2, 40};
  pad_copy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Halvo Technology Inc");
  pInfo->flags = 0;
  pad_copy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Halvo PKCS#11 Library");
  pInfo->libraryVersion = {1, 2};
  return CKR_OK;
}

}  // extern "C"
