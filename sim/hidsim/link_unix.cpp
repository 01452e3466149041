// Reports over the device's SOCK_SEQPACKET socket: one report per message.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "common/unix_socket.h"
#include "errors.h"
#include "handle.h"
#include "link.h"
#include "wide.h"

namespace hexra::hidsim {

namespace {

constexpr int kTimeoutUnset = -2;  // the socket's receive timeout is not known

// The kernel keeps message boundaries on this socket type, so no partial data is held between
// calls; the only state besides the socket is the receive timeout last set.
class UnixLink final : public Link {
 public:
  explicit UnixLink(sim::Fd socket) : socket_(std::move(socket)) {}

  bool send(std::span<const std::uint8_t> report, std::wstring &error) override {
    ssize_t sent;
    do {
      // MSG_NOSIGNAL turns a vanished peer into an ordinary error; without it, SIGPIPE could end
      // the host program.
      sent = ::send(socket_.get(), report.data(), report.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      error = errno_text(errno);
      return false;
    }
    return true;
  }

  // A device that went away shows as an empty message (SOCK_SEQPACKET's end
  // of stream).
  Fill fill(Inbox &box, int milliseconds, std::wstring &error) override {
    // A wait of 0 is done with MSG_DONTWAIT and leaves the socket timeout alone, because a receive
    // timeout of zero means no limit.
    const bool wait = milliseconds != 0;
    if (wait && !set_receive_timeout(milliseconds)) {
      error = errno_text(errno);
      return Fill::Failed;
    }
    std::array<iovec, Inbox::kSlots> pieces;
    std::array<mmsghdr, Inbox::kSlots> messages{};
    for (std::size_t i = 0; i < Inbox::kSlots; ++i) {
      // Slot i starts at i * 1024, so the kernel writes each message straight to where
      // take_from_inbox looks for it. The excess of a longer message is discarded.
      pieces[i] = {box.bytes.data() + i * Inbox::kSlotSize, Inbox::kSlotSize};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    // MSG_WAITFORONE blocks for the first message only and then takes whatever else is queued, so
    // a burst costs one system call.
    do {
      got = ::recvmmsg(socket_.get(), messages.data(), Inbox::kSlots,
                       wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // This is how both an expired receive timeout and an empty queue show up; the inbox has not
      // been touched yet.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::None;
      error = errno_text(errno);
      return Fill::Failed;
    }
    box.head = 0;
    box.count = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      // Lengths of 64, 64 and 0 give two reports and a closed inbox. Those two are still read
      // before the disconnect is reported.
      if (messages[i].msg_len == 0) {
        box.closed = true;
        break;
      }
      box.sizes[box.count++] = messages[i].msg_len;
    }
    if (got == 0) box.closed = true;
    return Fill::Some;
  }

  std::optional<bool> wait_readable(int milliseconds, std::wstring &error) override {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    pollfd watch{socket_.get(), POLLIN, 0};
    for (;;) {
      int wait = -1;
      if (milliseconds >= 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // An overdue deadline becomes 0, a plain check; a negative value would make poll wait
        // forever. The wait is recomputed after each signal so that interruptions do not extend
        // it.
        wait = static_cast<int>(std::max<decltype(left)>(left, 0));
      }
      int rc = ::poll(&watch, 1, wait);
      // poll also returns a positive count for a hang-up or socket error, so the end of the
      // connection counts as readable.
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) {
        error = errno_text(errno);
        return std::nullopt;
      }
    }
  }

 private:
  // Sets how long a blocking receive waits (below 0: no limit). Kept, so a
  // run of reads with one timeout sets it once.
  bool set_receive_timeout(int milliseconds) {
    if (receive_timeout_ms_ == milliseconds) return true;
    // All zeros means no limit, which is what negative values need. A positive one is split: 2500
    // ms becomes 2 s and 500000 us.
    timeval wait{};
    if (milliseconds > 0) {
      wait.tv_sec = milliseconds / 1000;
      wait.tv_usec = (milliseconds % 1000) * 1000;
    }
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      // Forgetting the cached value makes the next call set the option again.
      receive_timeout_ms_ = kTimeoutUnset;
      return false;
    }
    receive_timeout_ms_ = milliseconds;
    return true;
  }

  sim::Fd socket_;
  int receive_timeout_ms_ = kTimeoutUnset;
};

}  // namespace

bool unix_device_present(const std::string &socket_path) {
  struct stat info {};
  // The type check rejects a regular file or directory that happens to have the socket's name.
  return ::stat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::unique_ptr<Link> open_unix_link(const std::string &socket_path, std::wstring &error) {
  sim::Fd socket = sim::connect_unix(socket_path, SOCK_SEQPACKET);
  if (!socket.valid()) {
    error = L"cannot connect to simulated device " + wide_from_utf8(socket_path).value_or(L"?") +
            L": " + errno_text(errno);
    return nullptr;
  }
  return std::make_unique<UnixLink>(std::move(socket));
}

}  // namespace hexra::hidsim
