// Reports over a TCP connection to the simulator (common/tcp_wire.h): the
// stream is cut into 64-byte reports here, however TCP split it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "common/file_io.h"
#include "common/numbers.h"
#include "common/tcp_socket.h"
#include "common/tcp_wire.h"
#include "handle.h"
#include "link.h"
#include "wide.h"

namespace hexra::hidsim {

namespace {

constexpr std::size_t kReport = sim::kTcpReportSize;
// Each report gets an inbox slot of its own, so a slot must be able to hold a whole one.
static_assert(kReport <= Inbox::kSlotSize);

std::wstring wide(const std::string &text) { return wide_from_utf8(text).value_or(L"?"); }

// Where the file name in a socket path starts (after its directory).
std::size_t name_start(const std::string &path) {
  // Accepts both separators, as paths may come from either platform. For "/run/sim/x" the result
  // is 9; without a separator it is 0, which makes the directory part empty.
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

std::optional<std::uint16_t> simulator_port(const std::string &socket_path, std::wstring &error) {
  // A non-empty variable settles the matter: if it does not parse, the call fails and does not
  // fall back to the port file.
  if (const char *value = std::getenv("HEXRA_SIM_TCP_PORT"); value != nullptr && *value != '\0') {
    auto port = sim::parse_tcp_port_file(value);
    if (!port) error = L"HEXRA_SIM_TCP_PORT is not a port number";
    return port;
  }
  const std::string file =
      socket_path.substr(0, name_start(socket_path)) + std::string(sim::kTcpPortFileName);
  auto text = sim::read_file(file, 64);
  auto port = text ? sim::parse_tcp_port_file(*text) : std::nullopt;
  if (!port) {
    error = L"no port in " + wide(file) + L" (is hexra-sim serving with --tcp-port?)";
  }
  return port;
}

// TCP keeps no message boundaries, so this class restores them by counting bytes. Bytes that do
// not yet make a full report wait in partial_ from one fill to the next.
class TcpLink final : public Link {
 public:
  explicit TcpLink(sim::TcpClient socket) : socket_(std::move(socket)) {}

  bool send(std::span<const std::uint8_t> report, std::wstring &error) override {
    if (closed_) {
      error = L"device disconnected";
      return false;
    }
    // Must precede the copy, since whole has room for exactly one report.
    if (report.size() > kReport) {
      error = L"a report holds at most 64 bytes";
      return false;
    }
    // The full 64 bytes are always sent, because a short one would shift every report after it: a
    // 10-byte report is followed by 54 zeros.
    std::array<std::uint8_t, kReport> whole{};  // a shorter report is zero-padded
    std::copy(report.begin(), report.end(), whole.begin());
    std::string reason;
    if (!socket_.send_all(whole, reason)) {
      error = wide(reason);
      return false;
    }
    return true;
  }

  Fill fill(Inbox &box, int milliseconds, std::wstring &error) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    box.head = 0;
    box.count = 0;
    for (;;) {
      // Runs before any waiting, so bytes left by an earlier call are used first, and again after
      // each receive to sort out what arrived.
      take_whole_reports(box);
      if (box.count == Inbox::kSlots || box.closed) return Fill::Some;
      // Once a report is in, only what is there already joins it.
      int wait = 0;
      if (box.count == 0 && milliseconds < 0) {
        wait = -1;
      } else if (box.count == 0 && milliseconds > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Clamped at 0 because a negative wait would mean no limit once the deadline has passed. A
        // fragment that arrives does not restart the clock, as the deadline is fixed on entry.
        wait = static_cast<int>(std::max<decltype(left)>(left, 0));
      }
      std::string reason;
      switch (socket_.wait_readable(wait, reason)) {
        case sim::TcpClient::Wait::Ready: break;
        case sim::TcpClient::Wait::Timeout: return box.count > 0 ? Fill::Some : Fill::None;
        case sim::TcpClient::Wait::Failed: error = wide(reason); return Fill::Failed;
      }
      // Never 0 here: the inbox has a free slot and partial_ holds less than one report. With 31
      // slots filled and 10 bytes pending, it is 64 - 10 = 54. The limit also ensures that
      // everything received fits the free slots.
      const std::size_t room = (Inbox::kSlots - box.count) * kReport - partial_.size();
      std::array<std::uint8_t, Inbox::kSlots * kReport> buffer;
      const std::ptrdiff_t got = socket_.receive(std::span(buffer).first(room), reason);
      if (got < 0) {
        error = wide(reason);
        return Fill::Failed;
      }
      // Zero bytes mean the end of the stream. The next pass sees box.closed and returns Some, so
      // reports gathered before the end are still delivered.
      if (got == 0) {
        closed_ = true;  // a report cut short by the end is dropped
        box.closed = true;
      }
      partial_.insert(partial_.end(), buffer.begin(), buffer.begin() + got);
    }
  }

  std::optional<bool> wait_readable(int milliseconds, std::wstring &error) override {
    // Bytes already taken off the socket would not make it readable again, so this state is
    // checked before waiting.
    if (partial_.size() >= kReport || closed_) return true;
    std::string reason;
    switch (socket_.wait_readable(milliseconds, reason)) {
      case sim::TcpClient::Wait::Ready: return true;
      case sim::TcpClient::Wait::Timeout: return false;
      case sim::TcpClient::Wait::Failed: break;
    }
    error = wide(reason);
    return std::nullopt;
  }

 private:
  // The whole reports received into the inbox's free slots.
  void take_whole_reports(Inbox &box) {
    // With 150 bytes pending, used goes 0, 64, 128: two reports land at slot offsets 0 and 1024,
    // and 22 bytes remain. Erasing once at the end avoids shifting the rest after each report.
    std::size_t used = 0;
    while (partial_.size() - used >= kReport && box.count < Inbox::kSlots) {
      std::copy_n(partial_.begin() + static_cast<std::ptrdiff_t>(used), kReport,
                  box.bytes.begin() + static_cast<std::ptrdiff_t>(box.count * Inbox::kSlotSize));
      box.sizes[box.count++] = kReport;
      used += kReport;
    }
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(used));
  }

  sim::TcpClient socket_;
  std::vector<std::uint8_t> partial_;  // received, not yet in the inbox
  bool closed_ = false;                // the simulator ended the connection
};

}  // namespace

bool tcp_device_present(const std::string &) { return true; }

std::unique_ptr<Link> open_tcp_link(const std::string &socket_path, std::wstring &error) {
  auto port = simulator_port(socket_path, error);
  if (!port) return nullptr;
  // The greeting carries the socket's file name without its directory. It has to be the first
  // thing on the connection, ahead of any report, so it is sent before a TcpLink exists.
  auto hello = sim::make_tcp_hello(std::string_view(socket_path).substr(name_start(socket_path)));
  if (!hello) {
    error = L"no device name in " + wide(socket_path);
    return nullptr;
  }
  std::string reason;
  auto socket = sim::TcpClient::connect_loopback(*port, reason);
  // On failure the socket goes out of scope here, and no half-opened link reaches the caller.
  if (!socket || !socket->send_all(*hello, reason)) {
    error = L"cannot connect to simulated device " + wide(socket_path) + L": " + wide(reason);
    return nullptr;
  }
  return std::make_unique<TcpLink>(std::move(*socket));
}

}  // namespace hexra::hidsim
