/*
 * Gives the commands their common handling of the device, the PIN, labels and files. Operations
 * record their step through set_step before they start, and when an exception ends the command,
 * main.cpp reads the last one back with current_step for the error message. The device connection
 * lasts as long as the OpenDevice object, so commands collect their input first and construct it
 * afterwards.
 */
#include "device.h"

#include <fstream>
#include <iterator>

#include "client/uv_session.h"
#include "errors.h"

namespace hexra::tolk_tool {
namespace {
// One unlocked string for the whole process. It keeps its value after a step has finished, so a
// later failure is reported under the old name until set_step runs again.
std::string g_step;
}

void set_step(std::string step) { g_step = std::move(step); }
const std::string &current_step() { return g_step; }

OpenDevice::OpenDevice() {
  set_step("loading the libraries");
  device_ = std::make_unique<client::TolkDevice>();
  set_step("opening the device");
  // If open() throws, ~OpenDevice does not run and close() is not called; the TolkDevice itself is
  // still destroyed through device_.
  device_->open();
}

OpenDevice::~OpenDevice() { device_->close(); }

PinSource pin_source(const Invocation &inv) {
  return PinSource{inv.value("pin-file"), inv.has("pin-stdin")};
}

Secret read_command_pin(const Invocation &inv) {
  set_step("reading the PIN");
  return read_pin(pin_source(inv), "HSM PIN: ");
}

client::SecureBytes uv_token(client::TolkDevice &device, const Secret &pin) {
  set_step("verifying the PIN");
  return client::uv_token_for_pin(device, pin.view());
}

std::string label_arg(const std::string &text) {
  // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 uses up two.
  if (text.empty() || text.size() > ASK_LABEL_MAX) {
    throw UsageError("key label must be 1 to " + std::to_string(ASK_LABEL_MAX) + " bytes: '" +
                     text + "'");
  }
  return text;
}

client::Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + path);
  return client::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, client::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the stream has to be tested after it; a full disk may
  // show only here. The same test catches a file that never opened.
  out.close();
  if (!out) throw ToolFailure("cannot write " + path);
}

}  // namespace hexra::tolk_tool
