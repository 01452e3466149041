#include "signals.h"

#include <system_error>

namespace hexra::sim {

namespace {

volatile std::sig_atomic_t g_stop = 0;
sigset_t g_waitMask;

void onStopSignal(int) { g_stop = 1; }

}  // namespace

void installStopSignals() {
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stopSet, &g_waitMask) != 0) {
    throw std::system_error(errno, std::generic_category(), "sigprocmask");
  }
  sigdelset(&g_waitMask, SIGINT);
  sigdelset(&g_waitMask, SIGTERM);

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool stopSignalled() { return g_stop != 0; }

const sigset_t *waitSignalMask() { return &g_waitMask; }

}  // namespace hexra::sim
