// SIGINT and SIGTERM end the simulator: they are blocked except while it
// waits in ppoll(), so they only ever interrupt the wait.
#pragma once

#include <csignal>

namespace hexra::sim {

void install_stop_signals();
bool stop_signalled();
// The signal mask to wait with: the stop signals deliverable.
const sigset_t *wait_signal_mask();

}  // namespace hexra::sim
