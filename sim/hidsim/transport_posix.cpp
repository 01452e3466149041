// Linux: the Unix sockets, or TCP when HEXRA_SIM_TRANSPORT=tcp (how the TCP
// path that Windows programs use is tested on Linux).
#include <cstdlib>
#include <optional>
#include <string_view>

#include "link.h"

namespace hexra::hidsim {

namespace {

enum class Transport { Unix, Tcp };

// Nothing for a value that names no transport: no device is then found.
std::optional<Transport> chosen() {
  const char *value = std::getenv("HEXRA_SIM_TRANSPORT");
  const std::string_view name = value ? value : "";
  if (name.empty() || name == "unix") return Transport::Unix;
  if (name == "tcp") return Transport::Tcp;
  return std::nullopt;
}

}  // namespace

bool device_present(const std::string &socket_path) {
  auto transport = chosen();
  if (!transport) return false;
  return *transport == Transport::Tcp ? tcp_device_present(socket_path)
                                      : unix_device_present(socket_path);
}

std::unique_ptr<Link> open_link(const std::string &socket_path, std::wstring &error) {
  auto transport = chosen();
  if (!transport) {
    error = L"HEXRA_SIM_TRANSPORT names no transport (unix or tcp)";
    return nullptr;
  }
  return *transport == Transport::Tcp ? open_tcp_link(socket_path, error)
                                      : open_unix_link(socket_path, error);
}

}  // namespace hexra::hidsim
