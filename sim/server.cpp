#include "server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/bytes.h"
#include "common/device_file.h"
#include "common/file_io.h"
#include "common/tcp_wire.h"
#include "common/unix_socket.h"
#include "control.h"
#include "signals.h"
#include "transport.h"

namespace hexra::sim {

namespace {

// Reports are 64 bytes; anything up to this size is taken whole.
constexpr std::size_t kMessageBufferSize = 65536;
// Messages taken from one connection per wake-up, so no client starves others.
constexpr int kMessagesPerWakeup = 64;

}  // namespace

Server::Server(std::string dir, std::vector<DeviceConfig> devices,
               std::optional<std::uint16_t> tcp_port)
    : dir_(std::move(dir)),
      configs_(std::move(devices)),
      dispatcher_(make_dispatcher()),
      tcp_port_(tcp_port) {}

Server::~Server() {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (plugged(i)) {
      withdraw(i);
    }
  }
  if (tcp_listener_.valid()) {
    tcp_listener_.reset();
    ::unlink(path(kTcpPortFileName).c_str());
  }
  if (control_tcp_listener_.valid()) {
    control_tcp_listener_.reset();
    ::unlink(path(kControlTcpPortFileName).c_str());
  }
  if (control_listener_.valid()) {
    control_listener_.reset();
    ::unlink(path(kControlSocketName).c_str());
  }
}

void Server::start() {
  std::filesystem::create_directories(dir_);
  std::string control = path(kControlSocketName);
  if (connect_unix(control, SOCK_SEQPACKET).valid()) {
    throw std::runtime_error("another simulator serves " + dir_);
  }
  std::string state_root = path(kStateDirName);
  for (DeviceConfig &config : configs_) {
    slots_.push_back(std::make_unique<Slot>(
        Slot{Device(config, state_root, dispatcher_), Fd{}, std::nullopt, UsbLane{}, UsbLane{}}));
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    publish(i);
  }
  // The port files are in place before the control socket answers, so a
  // client that waited for the simulator finds them.
  if (tcp_port_) {
    std::uint16_t bound = 0;
    tcp_listener_ = listen_tcp_loopback(*tcp_port_, bound);
    tcp_port_ = bound;
    write_file_atomic(path(kTcpPortFileName), format_tcp_port_file(bound));
    control_tcp_listener_ = listen_tcp_loopback(0, bound);
    write_file_atomic(path(kControlTcpPortFileName), format_tcp_port_file(bound));
  }
  control_listener_ = listen_seqpacket(control);
}

std::optional<std::size_t> Server::find_device(std::string_view name) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]->device.name() == name) {
      return i;
    }
  }
  return std::nullopt;
}

// The info file goes first and leaves last, so whoever sees the socket can
// read the device's ids.
void Server::publish(std::size_t index) {
  const DeviceConfig &config = slots_[index]->device.config();
  DeviceFile file{config.vendor_id, config.product_id, config.release, config.serial};
  write_file_atomic(path(device_file_name(index)), format_device_file(file));
  slots_[index]->listener = listen_seqpacket(path(device_socket_name(index)));
}

void Server::withdraw(std::size_t index) {
  slots_[index]->listener.reset();
  ::unlink(path(device_socket_name(index)).c_str());
  ::unlink(path(device_file_name(index)).c_str());
}

void Server::unplug(std::size_t index) {
  slots_[index]->unplug_budget.reset();
  withdraw(index);
  for (auto &connection : connections_) {
    if (connection->device == index) {
      close_connection(*connection);
    }
  }
  slots_[index]->device.power_off();
}

void Server::replug(std::size_t index) { publish(index); }

bool Server::unplug_if_due(std::size_t index) {
  if (slots_[index]->unplug_budget != std::uint64_t{0}) {
    return false;
  }
  unplug(index);
  return true;
}

void Server::count_passed(std::size_t index) {
  std::optional<std::uint64_t> &budget = slots_[index]->unplug_budget;
  if (budget && *budget > 0) {
    --*budget;
  }
}

void Server::close_connection(Connection &connection) {
  slots_[connection.device]->device.forget(connection.reassembler);
  connection.fd.reset();
  connection.outbox.clear();
}

void Server::run() {
  while (!stopping_ && !stop_signalled()) {
    wait_for_events();
    prune();
  }
}

std::optional<Server::Clock::duration> Server::next_timeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  for (const auto &connection : connections_) {
    if (connection->fd.valid() && !connection->blocked && !connection->outbox.empty()) {
      Clock::time_point due = connection->outbox.front().due;
      next = next ? std::min(*next, due) : due;
    }
  }
  for (const auto &slot : slots_) {
    if (auto due = slot->device.next_deadline()) {
      next = next ? std::min(*next, *due) : *due;
    }
  }
  if (!next) {
    return std::nullopt;
  }
  if (*next <= now) {
    return Clock::duration::zero();
  }
  return std::min<Clock::duration>(*next - now, std::chrono::seconds(60));
}

void Server::wait_for_events() {
  std::vector<pollfd> fds;
  std::vector<Target> targets;
  auto watch = [&](int fd, short events, Target target) {
    fds.push_back(pollfd{fd, events, 0});
    targets.push_back(target);
  };
  watch(control_listener_.get(), POLLIN, {Kind::ControlListener, 0, nullptr});
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (plugged(i)) {
      watch(slots_[i]->listener.get(), POLLIN, {Kind::DeviceListener, i, nullptr});
    }
  }
  for (auto &connection : connections_) {
    short events = static_cast<short>(POLLIN | (connection->blocked ? POLLOUT : 0));
    watch(connection->fd.get(), events, {Kind::Connection, 0, connection.get()});
  }
  for (std::size_t i = 0; i < control_clients_.size(); ++i) {
    watch(control_clients_[i].get(), POLLIN, {Kind::ControlClient, i, nullptr});
  }
  if (tcp_listener_.valid()) {
    watch(tcp_listener_.get(), POLLIN, {Kind::TcpListener, 0, nullptr});
  }
  for (std::size_t i = 0; i < greetings_.size(); ++i) {
    watch(greetings_[i]->fd.get(), POLLIN, {Kind::Greeting, i, nullptr});
  }
  if (control_tcp_listener_.valid()) {
    watch(control_tcp_listener_.get(), POLLIN, {Kind::ControlTcpListener, 0, nullptr});
  }
  for (std::size_t i = 0; i < control_streams_.size(); ++i) {
    const ControlStream &stream = *control_streams_[i];
    watch(stream.fd.get(), stream.answering ? POLLOUT : POLLIN, {Kind::ControlStream, i, nullptr});
  }

  // Nanosecond precision: USB pacing schedules replies 1 ms apart.
  std::optional<Clock::duration> wait = next_timeout(Clock::now());
  timespec timeout{};
  if (wait) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
    timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  }
  int ready = ::ppoll(fds.data(), fds.size(), wait ? &timeout : nullptr, wait_signal_mask());
  if (ready < 0) {
    if (errno == EINTR) {
      return;
    }
    throw std::system_error(errno, std::generic_category(), "ppoll");
  }

  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    const Target &target = targets[i];
    switch (target.kind) {
      case Kind::ControlListener: accept_control(); break;
      case Kind::DeviceListener:
        if (plugged(target.index)) {  // a control command may have unplugged it meanwhile
          accept_device(target.index);
        }
        break;
      case Kind::Connection:
        if (target.connection->fd.valid()) {
          if (fds[i].revents & POLLOUT) {
            target.connection->blocked = false;
          }
          on_readable(*target.connection);
        }
        break;
      case Kind::ControlClient: on_control_request(target.index); break;
      case Kind::TcpListener: accept_tcp(); break;
      case Kind::Greeting: on_greeting(*greetings_[target.index]); break;
      case Kind::ControlTcpListener: accept_control_tcp(); break;
      case Kind::ControlStream: on_control_stream(*control_streams_[target.index]); break;
    }
  }
  collect_pending();
  for (auto &connection : connections_) {
    if (connection->fd.valid() && !connection->blocked) {
      flush(*connection);
    }
  }
}

// Replies that handlers put off (a wait for the button) and that are ready now.
void Server::collect_pending() {
  Clock::time_point now = Clock::now();
  for (auto &connection : connections_) {
    if (!connection->fd.valid()) {
      continue;
    }
    Device &device = slots_[connection->device]->device;
    for (Answer &answer : device.take_ready(connection->reassembler, now)) {
      queue(*connection, now + answer.device_time + device.faults().delay(),
            std::move(answer.messages));
    }
  }
}

void Server::accept_device(std::size_t index) {
  for (;;) {
    Fd fd = accept_connection(slots_[index]->listener.get());
    if (!fd.valid()) {
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(fd);
    connection->device = index;
    connections_.push_back(std::move(connection));
  }
}

void Server::accept_control() {
  for (;;) {
    Fd fd = accept_connection(control_listener_.get());
    if (!fd.valid()) {
      return;
    }
    control_clients_.push_back(std::move(fd));
  }
}

void Server::accept_tcp() {
  for (;;) {
    Fd fd = accept_connection(tcp_listener_.get());
    if (!fd.valid()) {
      return;
    }
    set_no_delay(fd.get());
    greetings_.push_back(std::make_unique<Greeting>(Greeting{std::move(fd), ReportStream{}}));
  }
}

// A whole hello turns the greeting into a connection of the device it names;
// a hello naming no plugged device ends it.
void Server::on_greeting(Greeting &greeting) {
  if (!greeting.fd.valid()) {
    return;
  }
  TcpHello hello{};
  IoResult result = greeting.hello.receive(greeting.fd.get(), hello);
  if (result == IoResult::WouldBlock) {
    return;
  }
  std::optional<std::size_t> index;
  if (result == IoResult::Done) {
    if (auto name = parse_tcp_hello(hello)) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (plugged(i) && device_socket_name(i) == *name) index = i;
      }
    }
  }
  if (index) {
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(greeting.fd);
    connection->device = *index;
    connection->stream = true;
    connections_.push_back(std::move(connection));
  }
  greeting.fd.reset();
}

IoResult Server::receive_report(Connection &connection, std::span<std::uint8_t> buffer,
                                std::size_t &size) {
  if (!connection.stream) {
    return receive_message(connection.fd.get(), buffer, size);
  }
  size = kTcpReportSize;
  return connection.incoming.receive(connection.fd.get(), buffer.first(kTcpReportSize));
}

void Server::on_readable(Connection &connection) {
  static std::array<std::uint8_t, kMessageBufferSize> buffer;
  Device &device = slots_[connection.device]->device;
  for (int i = 0; i < kMessagesPerWakeup && connection.fd.valid(); ++i) {
    std::size_t size = 0;
    IoResult result = receive_report(connection, buffer, size);
    if (result == IoResult::WouldBlock) {
      break;
    }
    if (result == IoResult::Closed) {
      close_connection(connection);
      break;
    }
    if (unplug_if_due(connection.device)) {
      break;  // the unplug closed this connection too
    }
    count_passed(connection.device);
    // Under USB timing the device has the report once its transfer is through.
    Clock::time_point arrived = Clock::now();
    if (device.config().usb_timing == UsbTiming::FullSpeed) {
      arrived = slots_[connection.device]->usb_in.pass(arrived);
    }
    Answer answer = device.on_report(connection.reassembler, std::span(buffer.data(), size));
    queue(connection, arrived + answer.device_time + device.faults().delay(),
          std::move(answer.messages));
  }
}

void Server::queue(Connection &connection, Clock::time_point ready, std::vector<Bytes> messages) {
  Slot &slot = *slots_[connection.device];
  bool paced = slot.device.config().usb_timing == UsbTiming::FullSpeed;
  for (Bytes &message : messages) {
    // A stream carries whole reports only: a shorter one (a cut reply) is
    // zero-padded.
    if (connection.stream) message.resize(kTcpReportSize, 0);
    Clock::time_point due = paced ? slot.usb_out.pass(ready) : ready;
    connection.outbox.push_back({due, std::move(message)});
  }
}

void Server::flush(Connection &connection) {
  Clock::time_point now = Clock::now();
  DeviceCounters &counters = slots_[connection.device]->device.counters();
  std::vector<std::span<const std::uint8_t>> due;
  while (!connection.outbox.empty() && connection.outbox.front().due <= now) {
    if (unplug_if_due(connection.device)) {
      return;  // the unplug closed this connection too
    }
    // Every message due now goes out in one batch, up to a pending unplug:
    // a reply's reports reach the reader together, as from one burst.
    const std::optional<std::uint64_t> &budget = slots_[connection.device]->unplug_budget;
    due.clear();
    for (const auto &message : connection.outbox) {
      if (message.due > now || (budget && due.size() >= *budget)) {
        break;
      }
      due.emplace_back(message.bytes);
    }
    std::size_t sent = 0;
    const IoResult result = connection.stream
                                ? send_stream(connection.fd.get(), due, connection.front_sent, sent)
                                : send_messages(connection.fd.get(), due, sent);
    for (std::size_t i = 0; i < sent; ++i) {
      ++counters.reports_out;
      count_passed(connection.device);
      connection.outbox.pop_front();
    }
    switch (result) {
      case IoResult::Done: break;
      case IoResult::WouldBlock: connection.blocked = true; return;
      case IoResult::Closed: close_connection(connection); return;
    }
  }
}

void Server::on_control_request(std::size_t index) {
  static std::array<std::uint8_t, kMessageBufferSize> buffer;
  Fd &client = control_clients_[index];
  if (!client.valid()) {
    return;
  }
  std::size_t size = 0;
  IoResult result = receive_message(client.get(), buffer, size);
  if (result == IoResult::WouldBlock) {
    return;
  }
  if (result == IoResult::Done) {
    std::string line(reinterpret_cast<const char *>(buffer.data()), size);
    send_message(client.get(), bytes_of(handle_control(*this, line)));
  }
  client.reset();
}

void Server::accept_control_tcp() {
  for (;;) {
    Fd fd = accept_connection(control_tcp_listener_.get());
    if (!fd.valid()) {
      return;
    }
    auto stream = std::make_unique<ControlStream>();
    stream->fd = std::move(fd);
    control_streams_.push_back(std::move(stream));
  }
}

// The command line ends at its newline; a connection that ends before it, or
// sends more than a control message may hold without one, gets no reply.
void Server::on_control_stream(ControlStream &stream) {
  if (!stream.fd.valid()) {
    return;
  }
  if (stream.answering) {
    send_control_reply(stream);
    return;
  }
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    std::size_t size = 0;
    IoResult result = receive_message(stream.fd.get(), buffer, size);
    if (result == IoResult::WouldBlock) {
      return;
    }
    if (result == IoResult::Closed) {
      stream.fd.reset();
      return;
    }
    stream.request.append(reinterpret_cast<const char *>(buffer.data()), size);
    std::size_t end = stream.request.find('\n');
    if (end != std::string::npos) {
      stream.reply = handle_control(*this, std::string_view(stream.request).substr(0, end));
      stream.answering = true;
      send_control_reply(stream);
      return;
    }
    if (stream.request.size() > kMessageBufferSize) {
      stream.fd.reset();
      return;
    }
  }
}

void Server::send_control_reply(ControlStream &stream) {
  const std::span<const std::uint8_t> reply = bytes_of(stream.reply);
  std::size_t sent = 0;
  IoResult result = send_stream(stream.fd.get(), std::span(&reply, 1), stream.reply_sent, sent);
  if (result != IoResult::WouldBlock) {
    stream.fd.reset();
  }
}

void Server::prune() {
  std::erase_if(connections_, [](const auto &connection) { return !connection->fd.valid(); });
  std::erase_if(control_clients_, [](const Fd &client) { return !client.valid(); });
  std::erase_if(greetings_, [](const auto &greeting) { return !greeting->fd.valid(); });
  std::erase_if(control_streams_, [](const auto &stream) { return !stream->fd.valid(); });
}

}  // namespace hexra::sim
