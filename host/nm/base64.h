// Base64, standard alphabet. Encoding pads and never breaks lines. Decoding
// is lenient the way browser extensions' peers expect: characters outside the
// alphabet (line breaks, blanks) are skipped, a complete padding sequence ends
// the input, and a final group that is not properly padded is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hexra::host {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace hexra::host
