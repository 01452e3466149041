// Unix-domain socket connection, shared by the simulator and its hidapi library.
#pragma once

#include <cstddef>
#include <string>

#include "fd.h"

namespace hexra::sim {

// Longest path a Unix socket address holds (without the terminator).
std::size_t max_socket_path_length();

// Blocking, close-on-exec connection of the given socket type (SOCK_SEQPACKET
// for devices and the control socket). Invalid Fd on failure, errno set.
Fd connect_unix(const std::string &path, int type);

}  // namespace hexra::sim
