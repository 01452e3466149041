/*
 * Views a text's characters as bytes without copying, so the text's storage must outlive the span.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace hexra::sim {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

}  // namespace hexra::sim
