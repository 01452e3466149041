/*
 * Builds the request loop's log lines as text and writes nothing itself. Values from a message
 * pass through render or render_shortened, except a string op, which timing_line puts in without
 * quotes.
 */
#include "traffic_log.h"

#include "log.h"
#include "render.h"

namespace hexra::host {

std::string request_line(const Json &request) { return "[traffic] <- " + render(request); }

std::string timing_line(const Json &request, double seconds) {
  std::string op = "None";
  if (request.is_object()) {
    const auto it = request.find("op");
    // A null op reads like a missing one: None.
    if (it != request.end() && !it->is_null()) {
      op = it->is_string() ? it->get<std::string>() : render(*it);
    }
  }
  return "[timing] op=" + op + " took " + seconds_3(seconds) + "s";
}

std::string reply_line(const Json &reply) { return "[traffic] -> " + render_shortened(reply); }

std::string not_object_line(const Json &message) {
  return "[host] stopping: message is not a JSON object: " + render(message);
}

}  // namespace hexra::host
