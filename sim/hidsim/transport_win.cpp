// Windows: TCP only (wine has no Unix sockets).
#include "link.h"

namespace hexra::hidsim {

bool device_present(const std::string &socket_path) { return tcp_device_present(socket_path); }

std::unique_ptr<Link> open_link(const std::string &socket_path, std::wstring &error) {
  return open_tcp_link(socket_path, error);
}

}  // namespace hexra::hidsim
