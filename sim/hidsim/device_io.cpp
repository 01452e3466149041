#include "device_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

#include <poll.h>
#include <sys/socket.h>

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

// Takes one queued message without waiting (SOCK_SEQPACKET: one message per
// call; what does not fit is discarded). Its length; 0 when none is queued;
// -1 with the error set when the read fails or the device is gone.
int take_queued(hid_device *dev, unsigned char *data, std::size_t length) {
  ssize_t n;
  do {
    n = ::recv(dev->socket.get(), data, std::min<std::size_t>(length, INT_MAX), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    clear_error(dev);
    tally_read(dev->tally, data, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return 0;
  }
  set_error(dev, n == 0 ? std::wstring(L"hid_read: device disconnected")
                       : L"hid_read: " + errno_text(errno));
  return -1;
}

}  // namespace

int read_report(hid_device *dev, unsigned char *data, std::size_t length, int milliseconds) {
  if (data == nullptr) {
    set_error(dev, L"hid_read: no buffer");
    return -1;
  }
  if (auto cap = read_timeout_cap()) {
    milliseconds = milliseconds < 0 ? *cap : std::min(milliseconds, *cap);
  }
  // A report already queued is taken at once; only an empty queue waits.
  if (length > 0) {
    if (int got = take_queued(dev, data, length); got != 0) {
      return got;
    }
  }
  auto readable = wait_readable(dev->socket.get(), milliseconds);
  if (!readable) {
    set_error(dev, L"hid_read: " + errno_text(errno));
    return -1;
  }
  if (!*readable || length == 0) {
    clear_error(dev);
    return 0;
  }
  int got = take_queued(dev, data, length);
  if (got == 0) {
    clear_error(dev);
  }
  return got;
}

}  // namespace hexra::hidsim
