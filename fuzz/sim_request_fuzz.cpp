// The simulator's side of the link: one device, its state in a temporary
// directory made once per process, takes arbitrary requests of every feature
// (TOLK, the crypto engines, PKCS#11, diagnostics) or arbitrary messages on a
// connection. Whatever comes in, the device answers with well-formed reply
// frames: a length within the frame limits, command code 0xEF and a good
// CRC, and for a well-formed request the request's feature and sub-command.
//
// Input: a mode byte. Even: requests, each
//   feature selector (below the number of known features: an index into them;
//   otherwise the feature code itself), sub-command, flags, payload length
//   (2 bytes LE), payload;
// flags bit 0 leaves out the request tag that PKCS#11 requests get in front
// of their payload, bit 1 spoils the CRC, bit 2 sends the last report short.
// Odd: messages, each a length byte and that many bytes, pushed to the
// connection as they are.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "crc16.h"
#include "device.h"
#include "dispatch.h"
#include "frame.h"
#include "fuzz_input.h"
#include "hexra_p11_tag.h"
#include "reassembler.h"

namespace {

using hexra::fuzz::Input;

using hexra::sim::Bytes;

constexpr std::uint8_t kFeatures[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                      0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
                                      0x11, 0x12, 0x13, 0x15, 0x16, 0xFE};
constexpr std::size_t kP11TagSize = 256;

// The state directory goes when the process ends.
struct StateDir {
  StateDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hexra-sim-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) std::abort();
    path = name.data();
  }
  ~StateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

hexra::sim::Device &device() {
  static StateDir dir;
  static const hexra::sim::Dispatcher dispatcher = hexra::sim::make_dispatcher();
  static hexra::sim::Device device(hexra::sim::DeviceConfig{"FUZZ0001",
                                                            "FUZZ0001",
                                                            0x1209,
                                                            0x0001,
                                                            hexra::sim::kDefaultRelease,
                                                            {},
                                                            hexra::sim::UsbTiming::None,
                                                            {}},
                                   dir.path + "/state", dispatcher);
  return device;
}

// The reply messages of one request form one well-formed frame.
void check_replies(const std::vector<Bytes> &messages, const hexra::sim::Request *request) {
  if (messages.empty()) return;
  Bytes stream;
  for (const Bytes &m : messages) {
    if (m.size() != hexra::sim::kReportSize) std::abort();
    stream.insert(stream.end(), m.begin(), m.end());
  }
  const std::size_t length = hexra::sim::frame_length(stream);
  if (length < hexra::sim::kFrameMinSize || length > hexra::sim::kFrameMaxSize) std::abort();
  if (length > stream.size() || stream.size() - length >= hexra::sim::kReportSize) std::abort();
  const auto frame = std::span<const std::uint8_t>(stream).first(length);
  if (!hexra::sim::frame_crc_valid(frame) || frame[2] != hexra::sim::kCommandCode) std::abort();
  if (request != nullptr && (frame[3] != request->feature || frame[4] != request->sub)) {
    std::abort();
  }
}

// A request frame as a host builds it.
Bytes request_frame(std::uint8_t feature, std::uint8_t sub, std::uint8_t flags,
                    std::span<const std::uint8_t> payload) {
  Bytes body;
  if (feature >= 0x0A && feature <= 0x13 && (flags & 1) == 0) {
    body.assign(kP11TagSize, 0);
    std::memcpy(body.data(), HEXRA_P11_TAG, std::strlen(HEXRA_P11_TAG));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  body.resize(std::min(body.size(), hexra::sim::kFrameMaxPayload));
  Bytes frame = hexra::sim::build_frame(feature, sub, 0, body);
  if (flags & 2) frame.back() ^= 0x5A;
  return frame;
}

// One message on the connection, and what the device answers to it, with a
// reply put off until the button is pressed taken at its deadline.
std::vector<Bytes> answer_to(hexra::sim::Reassembler &connection,
                             std::span<const std::uint8_t> message) {
  hexra::sim::Device &dev = device();
  std::vector<Bytes> replies = dev.on_report(connection, message).messages;
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (hexra::sim::Answer &answer : dev.take_ready(connection, later)) {
    for (Bytes &reply : answer.messages) replies.push_back(std::move(reply));
  }
  return replies;
}

void requests(Input &in) {
  hexra::sim::Reassembler connection;
  while (!in.empty()) {
    const std::uint8_t selector = in.byte();
    const std::uint8_t feature = selector < std::size(kFeatures) ? kFeatures[selector] : selector;
    const std::uint8_t sub = in.byte();
    const std::uint8_t flags = in.byte();
    const std::size_t length = in.u16();
    const Bytes frame = request_frame(feature, sub, flags, in.bytes(length));
    const hexra::sim::Request request{hexra::sim::kCommandCode, feature, sub, {}};
    std::vector<Bytes> replies;
    for (const Bytes &report : hexra::sim::split_reports(frame, (flags & 4) == 0)) {
      for (Bytes &reply : answer_to(connection, report)) replies.push_back(std::move(reply));
    }
    check_replies(replies, &request);
  }
  device().forget(connection);
}

void messages(Input &in) {
  hexra::sim::Reassembler connection;
  while (!in.empty()) {
    const auto message = in.bytes(in.byte());
    check_replies(answer_to(connection, message), nullptr);
  }
  device().forget(connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input in(data, size);
  if ((in.byte() & 1) == 0) {
    requests(in);
  } else {
    messages(in);
  }
  return 0;
}
