// A PKCS#11 module loaded at run time and initialised for this process;
// finalised and unloaded again by the destructor.
#pragma once

#include <p11-kit/pkcs11.h>

#include <stdexcept>
#include <string>

#include "client/dynamic_library.h"

namespace hexra::p11 {

// A failed C_* call: the call's name and its CK_RV.
class P11Error : public std::runtime_error {
 public:
  P11Error(const std::string &call, CK_RV rv);
  CK_RV rv() const { return rv_; }

 private:
  CK_RV rv_;
};

// CKR_... name of the common return values, 0x... for the others.
std::string rv_name(CK_RV rv);

class LoadedModule {
 public:
  // Throws std::runtime_error (not loaded, no C_GetFunctionList) or P11Error.
  explicit LoadedModule(const std::string &path);
  ~LoadedModule();
  LoadedModule(const LoadedModule &) = delete;
  LoadedModule &operator=(const LoadedModule &) = delete;

  CK_FUNCTION_LIST *fn() const { return fn_; }

 private:
  client::DynamicLibrary library_;
  CK_FUNCTION_LIST *fn_ = nullptr;
};

// Throws P11Error unless rv is CKR_OK.
void check(const char *call, CK_RV rv);

}  // namespace hexra::p11
