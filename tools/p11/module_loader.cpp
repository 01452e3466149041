/*
 * Loads a PKCS#11 library, fetches its function table and initialises it, and turns failed calls
 * into exceptions. Other code reaches the module through the table and passes each CK_RV to check,
 * which throws a P11Error naming the call and the code. The table is usable only while its
 * LoadedModule lives.
 */
#include "module_loader.h"

#include <cstdio>

namespace hexra::p11 {

std::string rv_name(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_TOKEN_NOT_RECOGNIZED: return "CKR_TOKEN_NOT_RECOGNIZED";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_USER_PIN_NOT_INITIALIZED: return "CKR_USER_PIN_NOT_INITIALIZED";
    case CKR_USER_ALREADY_LOGGED_IN: return "CKR_USER_ALREADY_LOGGED_IN";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    default: break;
  }
  // Enough for a 64-bit value: "0x", 16 digits and the terminator make 19 characters. Shorter
  // codes are padded to eight digits, so 6 becomes "0x00000006".
  char text[24];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(rv));
  return text;
}

// The message reads like "C_Login: CKR_PIN_INCORRECT"; the raw code is kept as well, for callers
// that want to branch on it.
P11Error::P11Error(const std::string &call, CK_RV rv)
    : std::runtime_error(call + ": " + rv_name(rv)), rv_(rv) {}

void check(const char *call, CK_RV rv) {
  if (rv != CKR_OK) throw P11Error(call, rv);
}

LoadedModule::LoadedModule(const std::string &path) {
  if (!library_.open(path, false))
    throw std::runtime_error("cannot load " + path + ": " + library_.error());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(library_.symbol("C_GetFunctionList"));
  if (get == nullptr || get(&fn_) != CKR_OK || fn_ == nullptr) {
    throw std::runtime_error(path + " is no PKCS#11 module (C_GetFunctionList)");
  }
  // A null argument tells the module that it will not be called from several threads at once. If
  // this call fails, the constructor throws and the destructor never runs, so C_Finalize is not
  // called for a module that was not initialised.
  const CK_RV rv = fn_->C_Initialize(nullptr);
  if (rv != CKR_OK) throw P11Error("C_Initialize", rv);
}

// The body runs before library_ is destroyed, so the function table is still valid for this call.
// fn_ cannot be null here, as the constructor would have thrown.
LoadedModule::~LoadedModule() { fn_->C_Finalize(nullptr); }

}  // namespace hexra::p11
