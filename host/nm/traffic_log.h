// The log lines the request loop writes about each message. Built here, apart
// from the loop's I/O, so tests and fuzz targets check exactly what is logged.
#pragma once

#include <string>

#include "json.h"

namespace hexra::host {

// "[traffic] <- " and the request; a "pin" member, at any depth, redacted.
std::string request_line(const Json &request);

// "[timing] op=" + the request's op (None when it has none; a value that is
// not text rendered as the log renders values) + " took " + seconds + "s".
std::string timing_line(const Json &request, double seconds);

// "[traffic] -> " and the reply with its long top-level strings shortened.
std::string reply_line(const Json &reply);

// The orderly stop for a message whose JSON is not an object.
std::string not_object_line(const Json &message);

}  // namespace hexra::host
