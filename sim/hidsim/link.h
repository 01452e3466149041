// How a handle reaches its device: a Unix SOCK_SEQPACKET socket
// (link_unix.cpp, Linux) or a TCP connection to the simulator on 127.0.0.1
// (link_tcp.cpp, common/tcp_wire.h). Which one a process uses is decided in
// one place per platform: transport_posix.cpp (HEXRA_SIM_TRANSPORT) and
// transport_win.cpp (always TCP).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace hexra::hidsim {

struct Inbox;

enum class Fill { Some, None, Failed };

class Link {
 public:
  virtual ~Link() = default;
  // One report (report id stripped); false with the reason in error.
  virtual bool send(std::span<const std::uint8_t> report, std::wstring &error) = 0;
  // Moves the reports that are there into the empty inbox, waiting for the
  // first up to milliseconds (0: not at all, below 0: without limit). The end
  // of the connection sets box.closed. None when nothing came in time (or a
  // signal cut the wait short: the caller waits out the rest).
  virtual Fill fill(Inbox &box, int milliseconds, std::wstring &error) = 0;
  // Whether a report (or the end of the connection) is there, waiting up to
  // milliseconds; nothing on an error.
  virtual std::optional<bool> wait_readable(int milliseconds, std::wstring &error) = 0;
};

// ---- the transports ----

// Unix: the socket at path must exist; TCP: the info file is enough (it
// exists exactly while the device is plugged).
bool unix_device_present(const std::string &socket_path);
std::unique_ptr<Link> open_unix_link(const std::string &socket_path, std::wstring &error);
bool tcp_device_present(const std::string &socket_path);
// The port: $HEXRA_SIM_TCP_PORT, else the tcp-port file beside the socket.
std::unique_ptr<Link> open_tcp_link(const std::string &socket_path, std::wstring &error);

// ---- the transport of this process ----

// Whether the device at socket_path (its info file read already) is there.
bool device_present(const std::string &socket_path);
// A connection to the device; nullptr with the reason in error.
std::unique_ptr<Link> open_link(const std::string &socket_path, std::wstring &error);

}  // namespace hexra::hidsim
