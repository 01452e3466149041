#include "device_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "common/numbers.h"
#include "common/unix_socket.h"
#include "device_info.h"
#include "errors.h"
#include "handle.h"
#include "wide.h"

namespace hexra::hidsim {

namespace {

std::optional<int> read_timeout_cap() {
  const char *text = std::getenv("HEXRA_SIM_READ_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  auto value = sim::parse_unsigned(text, INT_MAX);
  return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

// true when a report (or the end of the connection) is waiting.
std::optional<bool> wait_readable(int fd, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  pollfd watch{fd, POLLIN, 0};
  for (;;) {
    int wait = -1;
    if (milliseconds >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    int rc = ::poll(&watch, 1, wait);
    if (rc > 0) {
      return true;
    }
    if (rc == 0) {
      return false;
    }
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

}  // namespace

hid_device *open_device(const DeviceEntry &device) {
  sim::Fd socket = sim::connect_unix(device.path, SOCK_SEQPACKET);
  if (!socket.valid()) {
    set_global_error(L"cannot connect to simulated device " +
                     wide_from_utf8(device.path).value_or(L"?") + L": " + errno_text(errno));
    return nullptr;
  }
  auto *dev = new hid_device;
  dev->socket = std::move(socket);
  dev->info = new_device_info(device);
  dev->tally.open_ns = monotonic_ns();
  clear_global_error();
  return dev;
}

void close_device(hid_device *dev) {
  free_device_info(dev->info);
  delete dev;
}

int write_report(hid_device *dev, const unsigned char *data, std::size_t length) {
  if (data == nullptr || length == 0 || length > INT_MAX) {
    set_error(dev, L"hid_write: no data");
    return -1;
  }
  const unsigned char *start = data;
  std::size_t size = length;
  if (data[0] == 0) {
    ++start;
    --size;
  }
  ssize_t sent;
  do {
    sent = ::send(dev->socket.get(), start, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    set_error(dev, L"hid_write: " + errno_text(errno));
    return -1;
  }
  clear_error(dev);
  tally_write(dev->tally, start, size);
  return static_cast<int>(length);
}

namespace {

// Sets how long a blocking receive on the handle's socket waits (-1: no
// limit). Kept per handle, so a run of reads with one timeout sets it once.
bool set_receive_timeout(hid_device *dev, int milliseconds) {
  if (dev->receive_timeout_ms == milliseconds) {
    return true;
  }
  timeval wait{};
  if (milliseconds > 0) {
    wait.tv_sec = milliseconds / 1000;
    wait.tv_usec = (milliseconds % 1000) * 1000;
  }
  if (::setsockopt(dev->socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    dev->receive_timeout_ms = kTimeoutUnset;
    return false;
  }
  dev->receive_timeout_ms = milliseconds;
  return true;
}

enum class Fill { Some, None, Failed };

// Moves the reports queued on the socket into the empty inbox: with `wait`,
// blocks (up to the socket's receive timeout) for the first one. A device
// that went away shows as an empty message (SOCK_SEQPACKET's end of stream).
Fill fill_inbox(hid_device *dev, bool wait) {
  Inbox &box = dev->inbox;
  std::array<iovec, Inbox::kSlots> pieces;
  std::array<mmsghdr, Inbox::kSlots> messages{};
  for (std::size_t i = 0; i < Inbox::kSlots; ++i) {
    pieces[i] = {box.bytes.data() + i * Inbox::kSlotSize, Inbox::kSlotSize};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = ::recvmmsg(dev->socket.get(), messages.data(), Inbox::kSlots,
                     wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? Fill::None : Fill::Failed;
  }
  box.head = 0;
  box.count = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    if (messages[i].msg_len == 0) {
      box.closed = true;
      break;
    }
    box.sizes[box.count++] = messages[i].msg_len;
  }
  if (got == 0) {
    box.closed = true;
  }
  return Fill::Some;
}

// The inbox's next report, cut to `length` (the rest of it is dropped); 0
// when it is empty, -1 with the error set once the device is gone.
int take_from_inbox(hid_device *dev, unsigned char *data, std::size_t length) {
  Inbox &box = dev->inbox;
  if (box.count == 0) {
    if (!box.closed) {
      return 0;
    }
    set_error(dev, L"hid_read: device disconnected");
    return -1;
  }
  const std::size_t size = std::min(box.sizes[box.head], length);
  std::copy_n(box.bytes.data() + box.head * Inbox::kSlotSize, size, data);
  ++box.head;
  --box.count;
  clear_error(dev);
  tally_read(dev->tally, data, size);
  return static_cast<int>(size);
}

// One report into the empty inbox's place, waiting up to `milliseconds` (> 0),
// without limit (< 0) or not at all (0).
int receive_report(hid_device *dev, unsigned char *data, std::size_t length, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  for (;;) {
    int wait = milliseconds;
    if (milliseconds > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        clear_error(dev);
        return 0;
      }
      wait = static_cast<int>(left);
    }
    if (wait != 0 && !set_receive_timeout(dev, wait)) {
      set_error(dev, L"hid_read: " + errno_text(errno));
      return -1;
    }
    switch (fill_inbox(dev, wait != 0)) {
      case Fill::Some: return take_from_inbox(dev, data, length);
      case Fill::None:
        if (wait != 0 && milliseconds > 0) {
          continue;  // woken early (a signal): wait out the rest
        }
        clear_error(dev);
        return 0;
      case Fill::Failed: set_error(dev, L"hid_read: " + errno_text(errno)); return -1;
    }
  }
}

}  // namespace

int read_report(hid_device *dev, unsigned char *data, std::size_t length, int milliseconds) {
  if (data == nullptr) {
    set_error(dev, L"hid_read: no buffer");
    return -1;
  }
  if (length > 0 && (dev->inbox.count > 0 || dev->inbox.closed)) {
    return take_from_inbox(dev, data, length);  // no wait, so no cap to look up
  }
  if (auto cap = read_timeout_cap()) {
    milliseconds = milliseconds < 0 ? *cap : std::min(milliseconds, *cap);
  }
  if (length > 0) {
    return receive_report(dev, data, length, milliseconds);
  }
  // Nothing to read into: only whether a report is there.
  if (dev->inbox.count > 0) {
    clear_error(dev);
    return 0;
  }
  auto readable = wait_readable(dev->socket.get(), milliseconds);
  if (!readable) {
    set_error(dev, L"hid_read: " + errno_text(errno));
    return -1;
  }
  clear_error(dev);
  return 0;
}

}  // namespace hexra::hidsim
