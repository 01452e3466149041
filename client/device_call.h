// Helpers shared by the device handle's methods (not part of the interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/secure_bytes.h"

namespace hexra::client::detail {

// A private copy of an input; empty input is passed as a null pointer.
class Input {
 public:
  explicit Input(ByteView v) : copy_(secure_copy(v)) {}
  const std::uint8_t *ptr() const { return copy_.empty() ? nullptr : copy_.data(); }
  std::uint32_t len() const { return static_cast<std::uint32_t>(copy_.size()); }

 private:
  SecureBytes copy_;
};

// A private copy of an input the library reads at a fixed length; throws
// std::invalid_argument for any other length.
Input fixed(const char *what, const char *name, ByteView v, std::size_t length);

// A label as a NUL-terminated text; absent or empty: null pointer.
inline const char *optional_text(const std::optional<std::string> &text) {
  return text && !text->empty() ? text->c_str() : nullptr;
}

// A NUL-terminated field cut at its first NUL.
std::string text_field(const char *field, std::size_t capacity);

// The status byte's value before every call.
inline constexpr std::uint8_t kStatusPreset = 255;

inline std::string signed_text(std::uint32_t rc) {
  return std::to_string(static_cast<std::int32_t>(rc));
}

}  // namespace hexra::client::detail
