// Reading PINs: from a terminal without echo, from the first line of a file,
// or from standard input, never from the command line. A PIN lives only in
// wiped memory and is never printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/secure_bytes.h"

namespace hexra::tolk_tool {

// A secret text whose memory is wiped when it is released.
class Secret {
 public:
  Secret() = default;
  explicit Secret(client::SecureBytes bytes) : bytes_(std::move(bytes)) {}
  std::string_view view() const {
    return {reinterpret_cast<const char *>(bytes_.data()), bytes_.size()};
  }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const Secret &other) const { return bytes_ == other.bytes_; }

 private:
  client::SecureBytes bytes_;
};

// Where one PIN comes from: a file, standard input, or else the terminal.
struct PinSource {
  std::optional<std::string> file;
  bool from_stdin = false;
};

// The PIN from its source; `prompt` is shown on the terminal. Throws
// UsageError for an unreadable file, an empty PIN, or no terminal.
Secret read_pin(const PinSource &source, const std::string &prompt);

// A PIN to be set: from a file or standard input once, on the terminal twice
// (the two must match).
Secret read_new_pin(const PinSource &source, const std::string &prompt);

// One line typed on the terminal with echo on; nothing when there is no
// terminal.
std::optional<std::string> ask_terminal(const std::string &prompt);

}  // namespace hexra::tolk_tool
