#include "signals.h"

#include <system_error>

namespace hexra::sim {

namespace {

volatile std::sig_atomic_t g_stop = 0;
sigset_t g_waitMask;

void on_stop_signal(int) { g_stop = 1; }

}  // namespace

void install_stop_signals() {
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stop_set, &g_waitMask) != 0) {
    throw std::system_error(errno, std::generic_category(), "sigprocmask");
  }
  sigdelset(&g_waitMask, SIGINT);
  sigdelset(&g_waitMask, SIGTERM);

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool stop_signalled() { return g_stop != 0; }

const sigset_t *wait_signal_mask() { return &g_waitMask; }

}  // namespace hexra::sim
