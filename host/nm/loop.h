// The request loop: read a message, dispatch it, answer it, until the input
// ends. Returns the process exit status.
#pragma once

#include "log.h"
#include "signer.h"

namespace hexra::host {

int run_loop(Signer &signer, int in_fd, int out_fd, Log &log);

}  // namespace hexra::host
