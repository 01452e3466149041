// HostError ends a request with one of the stable codes the extension knows.
#pragma once

#include <stdexcept>
#include <string>

namespace hexra::host {

namespace code {
inline constexpr const char *kPinRequired = "PIN_REQUIRED";
inline constexpr const char *kInvalidRequest = "INVALID_REQUEST";
inline constexpr const char *kUnknownOp = "UNKNOWN_OP";
inline constexpr const char *kUvLocked = "UV_LOCKED";
inline constexpr const char *kNotActivated = "NOT_ACTIVATED";
inline constexpr const char *kPinInvalid = "PIN_INVALID";
inline constexpr const char *kHsmLoginFailed = "HSM_LOGIN_FAILED";
inline constexpr const char *kNoTokenFound = "NO_TOKEN_FOUND";
inline constexpr const char *kHsmSignFailed = "HSM_SIGN_FAILED";
inline constexpr const char *kUserActionTimeout = "USER_ACTION_TIMEOUT";
// Also the answer when a request fails with something other than a HostError; the details then go
// to the log, not to the peer.
inline constexpr const char *kHsmError = "HSM_ERROR";
}  // namespace code

class HostError : public std::runtime_error {
 public:
  // The base class is initialised first and copies `code`; only then is the string moved into
  // code_, so what() and code() carry the same text.
  explicit HostError(std::string code) : std::runtime_error(code), code_(std::move(code)) {}
  const std::string &code() const noexcept { return code_; }

 private:
  std::string code_;
};

}  // namespace hexra::host
