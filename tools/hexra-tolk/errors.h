// The tool's exit codes and the failures that choose them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace hexra::tolk_tool {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,  // the device, the libraries or the system refused or failed
  kExitUsage = 2,    // bad command line, unreadable input file, no PIN source
  kExitVerify = 3,   // a certificate or signature check failed
};

// A command line or input the user must fix: exit 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A check of a certificate or signature that did not hold: exit 3.
class VerifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure of the tool itself (a refused confirmation, a file that
// cannot be written): exit 1.
class ToolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace hexra::tolk_tool
