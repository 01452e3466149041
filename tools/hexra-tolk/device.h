// What every command does with the HSM: name the step it is in (for error
// messages), load the libraries and open the device, and turn a PIN into a
// UV token.
#pragma once

#include <memory>
#include <string>

#include "cli.h"
#include "client/tolk_device.h"
#include "pin_input.h"

namespace hexra::tolk_tool {

// The step now running, named in the message of a failure.
void set_step(std::string step);
const std::string &current_step();

// The libraries loaded and the device opened for one command; closed when
// this goes out of scope.
class OpenDevice {
 public:
  OpenDevice();
  ~OpenDevice();
  OpenDevice(const OpenDevice &) = delete;
  OpenDevice &operator=(const OpenDevice &) = delete;
  client::TolkDevice &operator*() { return *device_; }
  client::TolkDevice *operator->() { return device_.get(); }

 private:
  std::unique_ptr<client::TolkDevice> device_;
};

// --pin-file / --pin-stdin of the command line.
PinSource pin_source(const Invocation &inv);
// The PIN asked for before the device is touched.
Secret read_command_pin(const Invocation &inv);

// A single-use UV token from a PIN verification over the encrypted channel.
client::SecureBytes uv_token(client::TolkDevice &device, const Secret &pin);

// The key label argument, checked for length (1..23 bytes).
std::string label_arg(const std::string &text);

// Reads a whole file (binary); UsageError when it cannot be read.
client::Bytes read_file(const std::string &path);
// Writes a whole file; ToolFailure when it cannot be written.
void write_file(const std::string &path, client::ByteView bytes);

}  // namespace hexra::tolk_tool
