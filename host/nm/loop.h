// The request loop: read a message, dispatch it, answer it, until the input
// ends. Returns the process exit status.
#pragma once

#include <chrono>

#include "log.h"
#include "signer.h"

namespace hexra::host {

// How long the host keeps the device after answering while no request comes.
// A page's burst of signs follows each reply within milliseconds, and a
// person clicking through a page within a second or two, so both keep the
// device; other programs wait at most this long for an idle host.
inline constexpr std::chrono::milliseconds kReleaseAfter{2000};

// `release_after`: the signer is told to let the device go once no request
// has come for that long.
int run_loop(Signer &signer, int in_fd, int out_fd, Log &log,
             std::chrono::milliseconds release_after = kReleaseAfter);

}  // namespace hexra::host
