// How the host's log shows messages: objects in braces with 'key': value
// pairs, strings as single-quoted literals with escapes, True/False/None.
// Long top-level string values of a reply are shortened (see truncate_long).
#pragma once

#include <string>
#include <string_view>

#include "json.h"

namespace hexra::host {

// A string as a quoted literal: single quotes unless the text holds a single
// quote and no double quote; backslash escapes for quotes, backslashes and
// control characters.
std::string quote_literal(std::string_view text);

// Renders any JSON value for a log line. The value of every object member
// named "pin", at any depth and whatever its type, is shown as '<redacted>':
// the PIN never reaches the log, whatever shape a message has. The walk uses
// its own stack, so any nesting depth renders without recursion.
std::string render(const Json &value);

// Number of characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view utf8);

// render(truncate_long(message)) without the copy.
std::string render_shortened(const Json &message);

// A copy of a message for the log: every top-level string value longer than
// 200 characters becomes "<N chars, starts '<first 40>'...>".
Json truncate_long(const Json &message);

}  // namespace hexra::host
