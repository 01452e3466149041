// SIGINT and SIGTERM end the simulator: they are blocked except while it
// waits in ppoll(), so they only ever interrupt the wait.
#pragma once

#include <csignal>

namespace hexra::sim {

void installStopSignals();
bool stopSignalled();
// The signal mask to wait with: the stop signals deliverable.
const sigset_t *waitSignalMask();

}  // namespace hexra::sim
