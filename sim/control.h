// Control commands of a running simulator. Each command is one row of the
// table in control.cpp: name, argument synopsis, argument count, handler.
// A handler returns its output (possibly empty) or throws ControlError.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace hexra::sim {

class Server;

struct ControlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs one command line; returns the reply message (see control_protocol.h).
std::string handle_control(Server &server, std::string_view line);

}  // namespace hexra::sim
