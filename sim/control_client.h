// The client side of the control socket: `hexra-sim ctl` and `hexra-sim wait`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_protocol.h"

namespace hexra::sim {

// Sends one command line to DIR/control.sock and returns the parsed reply;
// nothing when no simulator answered (error says why).
std::optional<ControlReply> send_control(const std::string &dir, std::string_view line,
                                         std::string &error);

// Exit codes: 0 ok, 1 error reply (on stderr), 2 no simulator to talk to.
int run_ctl(const std::string &dir, const std::vector<std::string> &words);
// 0 once the control socket answers, 1 when timeout_seconds pass first.
int run_wait(const std::string &dir, double timeout_seconds);

}  // namespace hexra::sim
