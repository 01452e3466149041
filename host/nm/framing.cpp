#include "framing.h"

#include "wipe.h"

#include "client/text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace hexra::host {
namespace {

// Reads up to n bytes; fewer only at the end of input.
std::size_t read_fully(int fd, std::uint8_t *dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, dst + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return got;
}

bool write_fully(int fd, const std::uint8_t *src, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, src, n);
    if (w > 0) {
      src += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

ReadResult parse_body(std::span<const std::uint8_t> body) {
  if (!client::is_strict_utf8(body)) return BadMessage{"message is not valid UTF-8"};
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return BadMessage{"message is not valid JSON"};
  return value;  // moved (implicitly), never copied: a copy recurses once per nesting level
}

ReadResult read_message(int fd) {
  std::uint8_t prefix[4];
  if (read_fully(fd, prefix, sizeof prefix) < sizeof prefix) return EndOfInput{};
  std::uint32_t count;
  std::memcpy(&count, prefix, sizeof count);  // native byte order

  std::vector<std::uint8_t> body;
  constexpr std::size_t kChunk = 64 * 1024;
  while (body.size() < count) {
    const std::size_t want = std::min<std::size_t>(kChunk, count - body.size());
    const std::size_t old = body.size();
    body.resize(old + want);
    const std::size_t got = read_fully(fd, body.data() + old, want);
    body.resize(old + got);
    if (got < want) break;  // input ended early
  }
  // A body the input ended inside is not the message that was announced, even
  // when what arrived happens to parse.
  ReadResult result =
      body.size() < count ? ReadResult(BadMessage{"message is cut short by the end of input"}) : parse_body(body);
  wipe(body);  // a login request carries the PIN
  return result;
}

bool write_message(int fd, const Json &message) {
  const std::string text = message.dump(-1, ' ', /*ensure_ascii=*/false,
                                        nlohmann::ordered_json::error_handler_t::replace);
  const auto count = static_cast<std::uint32_t>(text.size());
  std::uint8_t prefix[4];
  std::memcpy(prefix, &count, sizeof count);
  return write_fully(fd, prefix, sizeof prefix) &&
         write_fully(fd, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

}  // namespace hexra::host
