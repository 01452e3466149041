// The control socket DIR/control.sock (SOCK_SEQPACKET): a client sends one
// message holding one command line and receives one message back, then the
// simulator closes the connection. The reply is the command's output lines
// followed by a last line "ok", or a single line "error: <text>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hexra::sim {

std::string format_ok_reply(std::string_view output);
std::string format_error_reply(std::string_view message);

struct ControlReply {
  bool ok = false;
  std::string text;  // the output (ok) or the error message
};
// A reply that is neither form gives ok = false with the raw text.
ControlReply parse_control_reply(std::string_view reply);

// Words of a command line, split at blanks.
std::vector<std::string_view> split_words(std::string_view line);

}  // namespace hexra::sim
