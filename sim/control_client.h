// The client side of the control interface: `hexra-sim ctl` and `hexra-sim
// wait`, over the control socket or over TCP (common/tcp_wire.h). The TCP
// path and what `ctl` makes of a reply (control_tcp_client.cpp) build for
// Windows as well, where test programs under wine use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_protocol.h"

namespace hexra::sim {

// Sends one command line to 127.0.0.1:port and returns the parsed reply;
// nothing when no simulator answered (error says why).
std::optional<ControlReply> send_control_tcp(std::uint16_t port, std::string_view line,
                                             std::string &error);

// What `ctl` makes of an answer (or of none, with the reason in error).
struct CtlOutcome {
  int exit_code = 2;  // 0 ok, 1 an error reply, 2 no simulator to talk to
  std::string out;    // the output of an ok reply
  std::string err;    // "hexra-sim ctl: <why>" for the others
};
CtlOutcome ctl_outcome(const std::optional<ControlReply> &reply, const std::string &error);

// How `ctl` and `wait` reach the simulator on DIR.
enum class ControlPath {
  Unix,  // DIR/control.sock
  Tcp,   // the port in DIR/control-tcp-port
};

// Sends one command line to the simulator on DIR and returns the parsed reply;
// nothing when no simulator answered (error says why).
std::optional<ControlReply> send_control(const std::string &dir, std::string_view line,
                                         std::string &error, ControlPath path = ControlPath::Unix);

// Exit codes: 0 ok, 1 error reply (on stderr), 2 no simulator to talk to.
int run_ctl(const std::string &dir, const std::vector<std::string> &words,
            ControlPath path = ControlPath::Unix);
// 0 once the simulator answers, 1 when timeout_seconds pass first.
int run_wait(const std::string &dir, double timeout_seconds, ControlPath path = ControlPath::Unix);

}  // namespace hexra::sim
