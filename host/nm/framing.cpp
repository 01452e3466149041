#include "framing.h"

#include "wipe.h"

#include "client/text.h"

#include <sys/uio.h>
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

// Writes both pieces, in one system call when the pipe takes them at once.
bool write_both(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  iovec pieces[2] = {{const_cast<std::uint8_t *>(first.data()), first.size()},
                     {const_cast<std::uint8_t *>(second.data()), second.size()}};
  iovec *next = pieces;
  int left = 2;
  while (left > 0) {
    const ssize_t w = ::writev(fd, next, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto done = static_cast<std::size_t>(w);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<std::uint8_t *>(next->iov_base) + done;
      next->iov_len -= done;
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
  return write_both(fd, prefix,
                    {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
}

}  // namespace hexra::host
