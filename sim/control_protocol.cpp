/*
 * Builds and parses the text replies of the control interface and splits command lines into words.
 * The two format functions and parse_control_reply share the constants below, so both ends change
 * together.
 */
#include "control_protocol.h"

namespace hexra::sim {

namespace {

constexpr std::string_view kOkLine = "ok\n";
constexpr std::string_view kErrorPrefix = "error: ";

}  // namespace

std::string format_ok_reply(std::string_view output) {
  std::string reply(output);
  // The closing "ok" needs a line of its own, so unfinished output gets a newline first.
  if (!reply.empty() && reply.back() != '\n') {
    reply += '\n';
  }
  reply += kOkLine;
  return reply;
}

std::string format_error_reply(std::string_view message) {
  return std::string(kErrorPrefix) + std::string(message) + "\n";
}

ControlReply parse_control_reply(std::string_view reply) {
  if (reply == kOkLine.substr(0, 2) || reply == kOkLine) {
    return {true, {}};
  }
  // Requiring the newline before "ok" keeps output that merely ends in those letters from
  // matching. "a\nok\n" gives the text "a\n".
  if (reply.ends_with("\n" + std::string(kOkLine))) {
    return {true, std::string(reply.substr(0, reply.size() - kOkLine.size()))};
  }
  if (reply.starts_with(kErrorPrefix)) {
    reply.remove_prefix(kErrorPrefix.size());
    if (reply.ends_with('\n')) {
      reply.remove_suffix(1);
    }
    return {false, std::string(reply)};
  }
  return {false, std::string(reply)};
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t pos = line.find_first_not_of(kBlanks);
  while (pos != std::string_view::npos) {
    std::size_t end = line.find_first_of(kBlanks, pos);
    words.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
    // At the end of the line, end is npos; searching from there gives npos again and stops the
    // loop.
    pos = line.find_first_not_of(kBlanks, end);
  }
  return words;
}

}  // namespace hexra::sim
