// TolkError: every failure of a library call, a device refusal or a local
// check of the protocol client that the host maps to its own error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace hexra::client {

class TolkError : public std::runtime_error {
 public:
  explicit TolkError(const std::string &message, std::int32_t transport = 0,
                     std::optional<std::uint8_t> tolk_st = std::nullopt,
                     std::optional<std::uint32_t> retries = std::nullopt)
      : std::runtime_error(message), transport_(transport), tolk_st_(tolk_st), retries_(retries) {}

  // The vorn_status_t the failing call returned; 0 for a device status or a
  // local check.
  std::int32_t transport() const noexcept { return transport_; }
  // The device's tolk status; absent on a transport failure and local checks.
  std::optional<std::uint8_t> tolk_st() const noexcept { return tolk_st_; }
  // PIN retries remaining, where the failing call reports them.
  std::optional<std::uint32_t> retries() const noexcept { return retries_; }

 private:
  std::int32_t transport_;
  std::optional<std::uint8_t> tolk_st_;
  std::optional<std::uint32_t> retries_;
};

// A tolk status by name ("UV_REQUIRED" for 3); codes outside the table as
// "0x" and at least two lower-case hexadecimal digits.
std::string status_name(std::uint32_t code);

}  // namespace hexra::client
