// A native message body as the browser might send it: parsed, dispatched to a
// signer that answers everything, and rendered for the log. Nothing may crash
// and every reply must be an object with "ok".
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dispatch.h"
#include "framing.h"
#include "host_error.h"
#include "render.h"

namespace {
class AnySigner final : public hexra::host::Signer {
 public:
  bool probe() override { return true; }
  hexra::host::LoginResult login(const std::optional<std::string> &) override {
    return {hexra::host::Bytes(65, 4), std::string(300, 'P'), hexra::host::Bytes(400, 1), std::nullopt};
  }
  hexra::host::Signature sign(const hexra::host::Bytes &d) override {
    if (d.size() != 32) std::abort();
    return {hexra::host::Bytes(64, 2), hexra::host::Bytes(120, 3)};
  }
  hexra::host::Signature sign_with_presence(const hexra::host::Bytes &d) override { return sign(d); }
  void close() noexcept override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto parsed = hexra::host::parse_body(std::span(data, size));
  auto *request = std::get_if<hexra::host::Json>(&parsed);
  if (request == nullptr || !request->is_object()) return 0;
  (void)hexra::host::render(hexra::host::redact_pin(*request));
  AnySigner signer;
  try {
    const hexra::host::Json reply = hexra::host::handle_request(signer, *request);
    if (!reply.contains("ok")) std::abort();
    (void)hexra::host::render(hexra::host::truncate_long(reply));
  } catch (const hexra::host::HostError &) {
  }
  return 0;
}
