// Hexadecimal text of byte strings, for everything on the host side (host,
// protocol client, tools, tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/secure_bytes.h"

namespace hexra::client {

// Lower-case, two digits a byte, nothing between them.
std::string to_hex(ByteView bytes);

// Digits in either case, an even number of them; nothing when the text is
// not hexadecimal.
std::optional<Bytes> parse_hex(std::string_view text);

}  // namespace hexra::client
