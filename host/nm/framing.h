// Native-messaging framing: a 32-bit length in native byte order (little-
// endian on every supported platform) followed by that many bytes of UTF-8
// JSON, in both directions, nothing in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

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

// Reads messages from `fd`, blocking, in as few reads as the peer allows: a
// length and its body written together come in with one read, and bytes read
// past a message are kept for the next one. Bytes are taken as they arrive;
// an announced length is never allocated up front. Consumed bytes (a login
// request carries the PIN) are wiped.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}
  ~MessageReader();
  MessageReader(const MessageReader &) = delete;
  MessageReader &operator=(const MessageReader &) = delete;

  ReadResult next();
  // Waits up to `timeout` for input; true when next() has something to take
  // (bytes, the end of input or an error), false when the time ran out.
  bool wait_for_input(std::chrono::milliseconds timeout);

 private:
  // Reads until `want` bytes are buffered past start_; false when the input
  // ends first.
  bool fill(std::size_t want);
  void consume(std::size_t n);

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte not yet consumed
  std::size_t end_ = 0;    // end of the bytes read
};

// Parses one message body: strict UTF-8, then one JSON value.
ReadResult parse_body(std::span<const std::uint8_t> body);

// The compact UTF-8 JSON text of a message, as nlohmann's dump() writes it
// (text that is not UTF-8 replaced, no ASCII escaping).
std::string message_text(const Json &message);

// Writes the length prefix and the UTF-8 JSON text of `message` to `fd`.
// False when the output is closed or the write fails (a broken pipe included).
bool write_message(int fd, const Json &message);

// Strict UTF-8, as the protocol client checks it.
using client::is_strict_utf8;

}  // namespace hexra::host
