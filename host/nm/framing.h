// Native-messaging framing: a 32-bit length in native byte order (little-
// endian on every supported platform) followed by that many bytes of UTF-8
// JSON, in both directions, nothing in between.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "client/text.h"
#include "json.h"

namespace hexra::host {

struct EndOfInput {};
// A body that is not strict UTF-8 or not one JSON value (also an empty body
// or one cut short by the end of input).
struct BadMessage {
  std::string what;
};
using ReadResult = std::variant<Json, EndOfInput, BadMessage>;

// Reads one message from `fd`, blocking. Bytes are read as they arrive; the
// announced length is never allocated up front.
ReadResult read_message(int fd);

// Parses one message body: strict UTF-8, then one JSON value.
ReadResult parse_body(std::span<const std::uint8_t> body);

// Writes the length prefix and the UTF-8 JSON text of `message` to `fd`.
// False when the output is closed or the write fails (a broken pipe included).
bool write_message(int fd, const Json &message);

// Strict UTF-8, as the protocol client checks it.
using client::is_strict_utf8;

}  // namespace hexra::host
