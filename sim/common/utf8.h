// UTF-8 <-> code points, independent of the process locale (serials are
// stored as UTF-8 and handed to hidapi callers as wide characters).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hexra::sim {

// Strict decoding: rejects overlong forms, surrogates, values above U+10FFFF
// and truncated sequences.
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

}  // namespace hexra::sim
