// A native message body as the browser might send it: parsed, dispatched to a
// signer that answers everything, and logged as the request loop logs it.
// Nothing may crash, however deep the message; every reply must be an object
// with "ok"; every log line must stay one line.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dispatch.h"
#include "framing.h"
#include "host_error.h"
#include "log.h"
#include "traffic_log.h"

namespace {
class AnySigner final : public hexra::host::Signer {
 public:
  bool probe() override { return true; }
  hexra::host::LoginResult login(const std::optional<std::string> &) override {
    return {hexra::host::Bytes(65, 4), std::string(300, 'P'), hexra::host::Bytes(400, 1),
            std::nullopt};
  }
  hexra::host::Signature sign(const hexra::host::Bytes &d) override {
    if (d.size() != 32) std::abort();
    return {hexra::host::Bytes(64, 2), hexra::host::Bytes(120, 3)};
  }
  hexra::host::Signature sign_with_presence(const hexra::host::Bytes &d) override {
    return sign(d);
  }
  void close() noexcept override {}
};

// What the log writes for `text`: one line, no byte below 0x20.
void check_line(const std::string &text) {
  for (char c : hexra::host::one_line(text)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto parsed = hexra::host::parse_body(std::span(data, size));
  auto *request = std::get_if<hexra::host::Json>(&parsed);
  if (request == nullptr || request->is_null()) return 0;
  if (!request->is_object()) {
    check_line(hexra::host::not_object_line(*request));
    return 0;
  }
  check_line(hexra::host::request_line(*request));
  AnySigner signer;
  try {
    const hexra::host::Json reply = hexra::host::handle_request(signer, *request);
    if (!reply.contains("ok")) std::abort();
    check_line(hexra::host::reply_line(reply));
  } catch (const hexra::host::HostError &) {
  }
  check_line(hexra::host::timing_line(*request, 0.0));
  return 0;
}
