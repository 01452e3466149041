// The simulator process: publishes every device and the control socket in DIR
// (and, with a TCP port, the devices over TCP: common/tcp_wire.h) and serves
// them from one thread with ppoll(). A TCP connection, once its hello names
// a device, is served like one of the device's Unix-socket connections; the
// control interface is then on a second TCP port as well. Replies are queued per
// connection with the time they are due, which is how delays, device times and
// USB pacing work without holding up other devices.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "device.h"
#include "dispatch.h"
#include "transport.h"
#include "usb_timing.h"

namespace hexra::sim {

class Server {
 public:
  // tcp_port: also listen on 127.0.0.1 (0: a port the system picks).
  Server(std::string dir, std::vector<DeviceConfig> devices,
         std::optional<std::uint16_t> tcp_port = std::nullopt);
  // Withdraws every socket and info file it published.
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Opens the devices' state and publishes devices and control socket.
  // Throws when DIR is served already or a socket cannot be bound.
  void start();
  // Serves until stop() or SIGINT/SIGTERM.
  void run();

  // ---- for control commands ----
  std::size_t device_count() const { return slots_.size(); }
  Device &device(std::size_t index) { return slots_[index]->device; }
  std::optional<std::size_t> find_device(std::string_view name) const;
  bool plugged(std::size_t index) const { return slots_[index]->listener.valid(); }
  // Closes every connection of the device and removes its socket and info file.
  void unplug(std::size_t index);
  void replug(std::size_t index);
  // Lets `reports` more reports of the device pass (received or sent, on any
  // of its connections), then unplugs it in place of the next one.
  void unplug_after(std::size_t index, std::uint64_t reports) {
    slots_[index]->unplug_budget = reports;
  }
  void stop() { stopping_ = true; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Slot {
    Device device;
    Fd listener;                                 // valid while plugged
    std::optional<std::uint64_t> unplug_budget;  // reports left before an armed unplug
    UsbLane usb_in;   // --usb-timing: the endpoint's two directions, shared by
    UsbLane usb_out;  // every connection of the device
  };
  struct Outgoing {
    Clock::time_point due;
    Bytes bytes;
  };
  struct Connection {
    Fd fd;
    std::size_t device;
    Reassembler reassembler;
    std::deque<Outgoing> outbox;
    bool blocked = false;        // the socket buffer is full: wait for POLLOUT
    bool stream = false;         // TCP: fixed-size reports in a byte stream
    ReportStream incoming;       // stream: the report being received
    std::size_t front_sent = 0;  // stream: bytes of outbox.front() sent
  };
  // A TCP connection whose hello has not fully arrived.
  struct Greeting {
    Fd fd;
    ReportStream hello;
  };
  // A control connection over TCP: the command line until its newline, then
  // the reply until it is all sent.
  struct ControlStream {
    Fd fd;
    std::string request;
    std::string reply;
    bool answering = false;
    std::size_t reply_sent = 0;
  };
  enum class Kind {
    ControlListener,
    DeviceListener,
    Connection,
    ControlClient,
    TcpListener,
    Greeting,
    ControlTcpListener,
    ControlStream
  };
  struct Target {
    Kind kind;
    std::size_t
        index;  // device index (DeviceListener), control client, greeting or control stream index
    Connection *connection;  // Connection
  };

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void publish(std::size_t index);
  void withdraw(std::size_t index);
  void close_connection(Connection &connection);
  // An armed unplug whose reports have all passed takes the next report's
  // place: unplugs the device and returns true.
  bool unplug_if_due(std::size_t index);
  void count_passed(std::size_t index);

  void wait_for_events();
  // How long ppoll() may wait: until the next reply or deadline is due.
  std::optional<Clock::duration> next_timeout(Clock::time_point now) const;
  void accept_device(std::size_t index);
  void accept_control();
  void accept_tcp();
  void on_greeting(Greeting &greeting);
  // One report (or message) of the connection into buffer.
  IoResult receive_report(Connection &connection, std::span<std::uint8_t> buffer,
                          std::size_t &size);
  void on_readable(Connection &connection);
  // Queues the messages of one answer that is ready at `ready` (paced by the
  // device's USB timing).
  void queue(Connection &connection, Clock::time_point ready, std::vector<Bytes> messages);
  void flush(Connection &connection);
  void collect_pending();
  void on_control_request(std::size_t index);
  void accept_control_tcp();
  void on_control_stream(ControlStream &stream);
  void send_control_reply(ControlStream &stream);
  void prune();

  std::string dir_;
  std::vector<DeviceConfig> configs_;
  Dispatcher dispatcher_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Fd> control_clients_;
  Fd control_listener_;
  std::optional<std::uint16_t> tcp_port_;  // as asked for; then as bound
  Fd tcp_listener_;
  std::vector<std::unique_ptr<Greeting>> greetings_;
  Fd control_tcp_listener_;  // with a TCP port
  std::vector<std::unique_ptr<ControlStream>> control_streams_;
  bool stopping_ = false;
};

}  // namespace hexra::sim
