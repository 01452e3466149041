#include "framing.h"

#include "pipe_io.h"
#include "wipe.h"

#include "client/text.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace hexra::host {
ReadResult parse_body(std::span<const std::uint8_t> body) {
  if (!client::is_strict_utf8(body)) return BadMessage{"message is not valid UTF-8"};
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return BadMessage{"message is not valid JSON"};
  return value;  // moved (implicitly), never copied: a copy recurses once per nesting level
}

MessageReader::~MessageReader() { wipe(buffer_); }

bool MessageReader::fill(std::size_t want) {
  constexpr std::size_t kChunk = 64 * 1024;
  while (end_ - start_ < want) {
    if (start_ > 0) {  // move what is left to the front
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      wipe_memory(buffer_.data() + (end_ - start_), start_);
      end_ -= start_;
      start_ = 0;
    }
    // Room for what is still wanted, 4 KiB at least (room for the usual
    // request and what follows it) and 64 KiB at most: the buffer grows only
    // as bytes arrive.
    const std::size_t room = std::clamp<std::size_t>(want - (end_ - start_), 4096, kChunk);
    if (buffer_.size() - end_ < room) buffer_.resize(end_ + room);
    const std::size_t r = read_some(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (r == 0) return false;
    end_ += r;
  }
  return true;
}

bool MessageReader::wait_for_input(std::chrono::milliseconds timeout) {
  if (end_ > start_) return true;
  return wait_readable(fd_, timeout);
}

void MessageReader::consume(std::size_t n) {
  wipe_memory(buffer_.data() + start_, n);
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

ReadResult MessageReader::next() {
  if (!fill(4)) {
    consume(end_ - start_);
    return EndOfInput{};
  }
  std::uint32_t count;
  std::memcpy(&count, buffer_.data() + start_, sizeof count);  // native byte order
  consume(sizeof count);
  // A body the input ended inside is not the message that was announced, even
  // when what arrived happens to parse.
  if (!fill(count)) {
    consume(end_ - start_);
    return BadMessage{"message is cut short by the end of input"};
  }
  ReadResult result = parse_body({buffer_.data() + start_, count});
  consume(count);
  return result;
}

namespace {

// Text JSON writes as it is: printable ASCII without quote or backslash.
bool plain_text(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || ch == '"' || ch == '\\') return false;
  }
  return true;
}

// The compact text of the host's usual reply (one object of booleans, nulls
// and plain strings) written directly; false for anything else.
bool write_flat_object(const Json &message, std::string &out) {
  if (!message.is_object()) return false;
  std::size_t size = 2;
  for (const auto &[key, value] : message.items()) {
    if (!plain_text(key)) return false;
    size += key.size() + 4;
    if (value.is_string()) {
      const auto &text = value.get_ref<const std::string &>();
      if (!plain_text(text)) return false;
      size += text.size() + 2;
    } else if (value.is_boolean() || value.is_null()) {
      size += 5;
    } else {
      return false;
    }
  }
  out.reserve(size);
  out += '{';
  for (const auto &[key, value] : message.items()) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    if (value.is_string()) {
      out += '"';
      out += value.get_ref<const std::string &>();
      out += '"';
    } else if (value.is_boolean()) {
      out += value.get<bool>() ? "true" : "false";
    } else {
      out += "null";
    }
  }
  out += '}';
  return true;
}

}  // namespace

std::string message_text(const Json &message) {
  std::string text;
  if (write_flat_object(message, text)) return text;
  return message.dump(-1, ' ', /*ensure_ascii=*/false,
                      nlohmann::ordered_json::error_handler_t::replace);
}

bool write_message(int fd, const Json &message) {
  const std::string text = message_text(message);
  const auto count = static_cast<std::uint32_t>(text.size());
  std::uint8_t prefix[4];
  std::memcpy(prefix, &count, sizeof count);
  return write_both(fd, prefix, {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
}

}  // namespace hexra::host
